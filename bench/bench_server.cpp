// The benchmarks' HTTP peer on 127.0.0.1. It must never be what limits a transfer:
// bodies go out with sendfile(2) straight from the page cache, one thread per
// connection, each response with a Content-Length and then the connection closed.
//
//   GET /files/NAME          NAME from the root folder at full speed
//   GET /paced/NAME          the same, paced to --rate bytes per second
//   GET /dl/wininstaller.php the manifest body; the arrival time (CLOCK_MONOTONIC, ns)
//                            is appended to the --log file first
//
// Requests in a proxy's absolute form ("GET http://host/path") are served alike.
// Prints the port on the first line of its output, then serves until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{
// Pacing grain: one token-bucket slice; small enough to keep the rate smooth
// within a fraction of a second, large enough to cost nothing at 100 Mbit/s.
constexpr off_t kPacedSlice = 64 * 1024;
// Unpaced sendfile calls are capped only so that one call does not hold a
// multi-GiB range; the kernel moves what the socket takes.
constexpr size_t kFastSlice = 64 * 1024 * 1024;

struct Options
{
    std::string root;
    std::string manifestBody;
    std::string logPath;
    double rate = 12.5e6;
};

Options g_options;
std::mutex g_logMutex;

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

long long MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The request head up to the blank line, or empty when the peer closed first.
std::string ReadRequestHead(int fd)
{
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
    {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        head.append(buffer, static_cast<size_t>(n));
    }
    return head;
}

// The path of the request target, with a proxy's "http://host" prefix removed.
std::string RequestPath(const std::string& head)
{
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    if (target.rfind("http://", 0) == 0)
    {
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    return target;
}

std::string ResponseHead(int status, const char* reason, unsigned long long length,
                         const char* type)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

void SendNotFound(int fd)
{
    SendAll(fd, ResponseHead(404, "Not Found", 0, "text/plain"));
}

void SendManifest(int fd)
{
    const long long arrival = MonotonicNanoseconds();
    {
        const std::lock_guard<std::mutex> lock(g_logMutex);
        std::ofstream(g_options.logPath, std::ios::app) << arrival << '\n';
    }
    SendAll(fd, ResponseHead(200, "OK", g_options.manifestBody.size(), "text/xml") +
                    g_options.manifestBody);
}

// Paces by an absolute schedule (slice k leaves at start + k * slice / rate), so
// that time lost in one sleep is made up by the next and the average rate holds.
bool SendFileBody(int socketFd, int fileFd, off_t size, bool paced)
{
    const long long start = MonotonicNanoseconds();
    off_t offset = 0;
    while (offset < size)
    {
        if (paced)
        {
            const long long due = start + static_cast<long long>(offset / g_options.rate * 1e9);
            const timespec wake{static_cast<time_t>(due / 1000000000LL),
                                static_cast<long>(due % 1000000000LL)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR)
            {
            }
        }
        const off_t sliceEnd = paced ? std::min(size, offset + kPacedSlice) : size;
        while (offset < sliceEnd)
        {
            const size_t want = std::min(static_cast<size_t>(sliceEnd - offset), kFastSlice);
            const ssize_t n = sendfile(socketFd, fileFd, &offset, want);
            if (n <= 0)
                return false;
        }
    }
    return true;
}

void SendFile(int fd, const std::string& name, bool paced)
{
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return SendNotFound(fd);
    const FileDescriptor file(open((g_options.root + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info{};
    if (file.Get() < 0 || fstat(file.Get(), &info) != 0)
        return SendNotFound(fd);
    if (SendAll(fd, ResponseHead(200, "OK", static_cast<unsigned long long>(info.st_size),
                                 "application/octet-stream")))
        SendFileBody(fd, file.Get(), info.st_size, paced);
}

void Serve(int fd)
{
    const FileDescriptor connection(fd);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string head = ReadRequestHead(fd);
    if (head.empty())
        return;
    const std::string path = RequestPath(head);
    if (path.rfind("/dl/wininstaller.php", 0) == 0)
        SendManifest(fd);
    else if (path.rfind("/files/", 0) == 0)
        SendFile(fd, path.substr(7), false);
    else if (path.rfind("/paced/", 0) == 0)
        SendFile(fd, path.substr(7), true);
    else
        SendNotFound(fd);
    shutdown(fd, SHUT_WR);
    // Drain until the client closes, so that closing never resets unread data.
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0)
    {
    }
}

bool ParseOptions(int argc, char** argv)
{
    std::string manifestPath;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--root")
            g_options.root = value;
        else if (name == "--manifest")
            manifestPath = value;
        else if (name == "--log")
            g_options.logPath = value;
        else if (name == "--rate")
            g_options.rate = std::atof(value);
        else
            return false;
    }
    if (g_options.root.empty() || manifestPath.empty() || g_options.logPath.empty() ||
        g_options.rate <= 0)
        return false;
    std::ifstream manifest(manifestPath, std::ios::binary);
    if (!manifest.is_open())
        return false;
    std::ostringstream body;
    body << manifest.rdbuf();
    g_options.manifestBody = body.str();
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc % 2 == 0 || !ParseOptions(argc, argv))
    {
        std::cerr << "usage: bench_server --root DIR --manifest FILE --log FILE"
                     " [--rate BYTES_PER_SECOND]\n";
        return 2;
    }
    const FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.Get(), 64) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("bench_server");
        return 1;
    }
    std::cout << ntohs(address.sin_port) << std::endl;

    for (;;)
    {
        const int fd = accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(Serve, fd).detach();
        else if (errno != EINTR && errno != ECONNABORTED)
            return 1;
    }
}
