#include "shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <wx/msgdlg.h>

#include <memory>

namespace
{

struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

const char* IconNameFor(GtkMessageType type)
{
    switch (type)
    {
    case GTK_MESSAGE_INFO:
        return "dialog-information";
    case GTK_MESSAGE_WARNING:
        return "dialog-warning";
    case GTK_MESSAGE_QUESTION:
        return "dialog-question";
    case GTK_MESSAGE_ERROR:
        return "dialog-error";
    default:
        return nullptr;
    }
}

// Runs whenever any widget is about to be shown, so it must stay cheap for
// everything that is not a message box still without an image.
gboolean GiveMessageBoxItsIcon(GSignalInvocationHint*, guint, const GValue* parameters,
                               gpointer)
{
    GObject* shown = static_cast<GObject*>(g_value_get_object(&parameters[0]));
    if (!GTK_IS_MESSAGE_DIALOG(shown))
        return TRUE;
    GtkMessageDialog* box = GTK_MESSAGE_DIALOG(shown);
    // The image API is the only public way into the box's layout; GTK keeps it
    // working although it no longer shows an image by itself.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (gtk_message_dialog_get_image(box))
        return TRUE;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(box, "message-type", &type, nullptr);
    if (const char* iconName = IconNameFor(type))
    {
        GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
        gtk_widget_show(image);
        gtk_message_dialog_set_image(box, image);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return TRUE;
}

} // namespace

bool ShellOpenFile(const wxString& path, const wxString&, const wxString*, int)
{
    // The same file-name bytes the toolkit's own file functions use for this path;
    // a path with no such bytes cannot name a file.
    const auto localPath = path.fn_str();
    if (!localPath.data() || !*localPath.data())
        return false;
    GObjectPtr<GFile> file(g_file_new_for_path(localPath.data()));
    GError* rawError = nullptr;
    GObjectPtr<GAppInfo> handler(g_file_query_default_handler(file.get(), nullptr, &rawError));
    GErrorPtr queryError(rawError);
    if (!handler)
        return false;

    GList files = {file.get(), nullptr, nullptr};
    rawError = nullptr;
    const bool started = g_app_info_launch(handler.get(), &files, nullptr, &rawError);
    GErrorPtr launchError(rawError);
    return started;
}

void ShowNativeErrorBox(const wxString& body, const wxString& caption)
{
    // The toolkit's message box is GTK's own; going through it keeps the box
    // visible to the toolkit's modal-dialog hooks.
    wxMessageDialog box(nullptr, body, caption, wxOK | wxICON_ERROR);
    box.ShowModal();
}

void EnableMessageBoxIcons()
{
    static bool enabled = false;
    if (enabled)
        return;
    enabled = true;
    // The signal is known only once the widget class exists.
    const gpointer widgetClass = g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0,
                               GiveMessageBoxItsIcon, nullptr, nullptr);
    g_type_class_unref(widgetClass);
}
