/*
 * Accepts loopback connections on one thread and runs the handler for each on a thread of its own,
 * over a plain socket or an OpenSSL session. The constructor is listening and knows its port
 * before it starts the accept thread, so a client may connect as soon as it returns. The mutex
 * guards what these threads share with the test: open descriptors, connection threads and recorded
 * request lines. Waits for input are cut into short polls so that the stop flag is seen; other
 * blocking calls are ended by the destructor's shutdown of the open descriptors.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace
{
// How often blocked reads and accepts look at the stop flag.
constexpr int kPollMilliseconds = 50;

// OpenSSL objects have their own free functions; these deleters let unique_ptr release them on
// every early return.
struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionDeleter
{
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TlsSessionDeleter
{
    void operator()(SSL* tls) const { SSL_free(tls); }
};

// A server context whose certificate names 127.0.0.1 as subject and subject
// alternative name, so that only the missing trust can make a client refuse it.
SSL_CTX* MakeSelfSignedContext(std::string& certificatePem)
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
    if (!key || !certificate)
        return nullptr;
    // Versions count from zero, so 2 is X.509 v3, the version that may carry extensions such as
    // the alternative name below.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour ago to a day ahead, so a small clock difference does not make the
    // certificate look premature.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX extensionContext;
    X509V3_set_ctx_nodb(&extensionContext);
    X509V3_set_ctx(&extensionContext, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionDeleter> alternativeName(X509V3_EXT_conf_nid(
        nullptr, &extensionContext, NID_subject_alt_name, "IP:127.0.0.1"));
    // Signing comes last because the signature covers the names, dates, key and extension set
    // above. X509_add_ext stores a copy, so the extension is still freed here.
    if (!alternativeName || !X509_add_ext(certificate.get(), alternativeName.get(), -1) ||
        !X509_sign(certificate.get(), key.get(), EVP_sha256()))
        return nullptr;

    std::unique_ptr<BIO, BioDeleter> pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(pem.get(), certificate.get());
    char* bytes = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied before the BIO is
    // freed.
    const long length = BIO_get_mem_data(pem.get(), &bytes);
    certificatePem.assign(bytes, static_cast<size_t>(length));

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key; the smart pointers drop
    // only theirs.
    if (context && (!SSL_CTX_use_certificate(context, certificate.get()) ||
                    !SSL_CTX_use_PrivateKey(context, key.get())))
    {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// A code outside the list still yields a well-formed status line: 503 gives "HTTP/1.1 503 Status".
std::string StatusText(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
} // namespace

std::string LoopbackServer::Connection::ReadRequestHead()
{
    for (;;)
    {
        // Searches before reading, since an earlier read may already have brought in the next
        // head. Bytes past the blank line stay in the buffer for the next call.
        const size_t end = m_buffer.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            std::string head = m_buffer.substr(0, end + 4);
            m_buffer.erase(0, end + 4);
            std::lock_guard<std::mutex> lock(m_server.m_mutex);
            m_server.m_requestLines.push_back(head.substr(0, head.find("\r\n")));
            return head;
        }
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll() could
        // wait although data is ready. Only an empty session buffer, or a plain connection, goes
        // through poll().
        if (!m_tls || SSL_pending(m_tls) == 0)
        {
            pollfd readable{m_fd, POLLIN, 0};
            const int ready = poll(&readable, 1, kPollMilliseconds);
            if (Stopping())
                return std::string();
            if (ready <= 0)
                continue;
        }
        char chunk[4096];
        const ssize_t got = m_tls ? SSL_read(m_tls, chunk, sizeof chunk)
                                  : recv(m_fd, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error; either way a partly received
        // head is dropped.
        if (got <= 0)
            return std::string();
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

bool LoopbackServer::Connection::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        const size_t left = bytes.size() - sent;
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return on plain sockets; the TLS branch relies on SIGPIPE being
        // ignored.
        const ssize_t n = m_tls ? SSL_write(m_tls, bytes.data() + sent, static_cast<int>(left))
                                : send(m_fd, bytes.data() + sent, left, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void LoopbackServer::Connection::Reset()
{
    // shutdown() would send a FIN, which the peer reads as an orderly end. Dissolving
    // the association sends the RST now, and the descriptor stays ours to close.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    connect(m_fd, &unspecified, sizeof unspecified);
}

LoopbackServer::LoopbackServer(Handler handler, Transport transport)
    : m_handler(std::move(handler))
{
    if (transport == Transport::Https)
    {
        // OpenSSL writes with plain write(): a peer that has gone must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        m_tlsContext.reset(MakeSelfSignedContext(m_certificatePem));
    }
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
    address.sin_port = 0;
    bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listenFd, 16);
    socklen_t length = sizeof address;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because the accept thread and the connections it serves use the handler, TLS
    // context and listening socket set up above.
    m_acceptThread = std::thread(&LoopbackServer::AcceptLoop, this);
}

LoopbackServer::~LoopbackServer()
{
    m_stopping = true;
    // Once the accept thread has ended, no descriptor or connection thread can be added, so the
    // loops below see them all.
    m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_openFds)
            shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex: Serve() needs it to finish, and holding it here would deadlock.
    for (std::thread& thread : m_connectionThreads)
        thread.join();
    close(m_listenFd);
}

std::string LoopbackServer::Url(const std::string& path) const
{
    return (m_tlsContext ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) +
           path;
}

std::vector<std::string> LoopbackServer::RequestLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestLines;
}

void LoopbackServer::AcceptLoop()
{
    while (!m_stopping)
    {
        pollfd incoming{m_listenFd, POLLIN, 0};
        if (poll(&incoming, 1, kPollMilliseconds) <= 0)
            continue;
        const int fd = accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // The descriptor is listed before its thread starts, and the lock is held throughout, so
        // Serve() finds it when it erases it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.push_back(fd);
        m_connectionThreads.emplace_back(&LoopbackServer::Serve, this, fd);
    }
}

void LoopbackServer::Serve(int fd)
{
    std::unique_ptr<SSL, TlsSessionDeleter> tls;
    if (m_tlsContext)
    {
        tls.reset(SSL_new(m_tlsContext.get()));
        // The session borrows the descriptor: SSL_free() does not close it, which leaves the
        // close() below as the only one.
        SSL_set_fd(tls.get(), fd);
        // A client that refuses the certificate ends the handshake: nothing to serve.
        if (SSL_accept(tls.get()) != 1)
            tls.reset();
    }
    // No session on an HTTPS server means the handshake failed, and the handler is not run.
    if (tls || !m_tlsContext)
    {
        Connection connection(fd, *this, tls.get());
        m_handler(connection);
        if (tls)
            SSL_shutdown(tls.get());
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a number that the
    // system has already given to another descriptor.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.erase(std::find(m_openFds.begin(), m_openFds.end(), fd));
    close(fd);
}

// Each line in extraHeaders must end with CRLF, because the blank line follows directly. Status
// 404 with body "no" and no extras gives "HTTP/1.1 404 Not Found", "Content-Length: 2", a blank
// line and "no".
std::string HttpResponse(int status, const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

LoopbackServer::Handler ServeRequests(std::function<std::string(const std::string& head)> respond)
{
    // The handler keeps its own copy of respond. Connections run on separate threads, so respond
    // may be called concurrently and must guard any state it shares.
    return [respond](LoopbackServer::Connection& connection) {
        for (std::string head = connection.ReadRequestHead(); !head.empty();
             head = connection.ReadRequestHead())
        {
            if (!connection.Send(respond(head)))
                return;
        }
    };
}

std::string RequestPath(const std::string& head)
{
    const size_t start = head.find(' ');
    // Without any space, start + 1 wraps to 0 and this search fails too, so the test below catches
    // it. For "GET /a HTTP/1.1" start is 3, end is 6, and the result is the two characters "/a".
    const size_t end = head.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    return head.substr(start + 1, end - start - 1);
}
