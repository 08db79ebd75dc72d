#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{
// How often blocked reads and accepts look at the stop flag.
constexpr int kPollMilliseconds = 50;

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
        const size_t end = m_buffer.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            std::string head = m_buffer.substr(0, end + 4);
            m_buffer.erase(0, end + 4);
            std::lock_guard<std::mutex> lock(m_server.m_mutex);
            m_server.m_requestLines.push_back(head.substr(0, head.find("\r\n")));
            return head;
        }
        pollfd readable{m_fd, POLLIN, 0};
        const int ready = poll(&readable, 1, kPollMilliseconds);
        if (Stopping())
            return std::string();
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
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
        const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void LoopbackServer::Connection::Reset()
{
    linger abortive{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    shutdown(m_fd, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler))
{
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listenFd, 16);
    socklen_t length = sizeof address;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread(&LoopbackServer::AcceptLoop, this);
}

LoopbackServer::~LoopbackServer()
{
    m_stopping = true;
    m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_openFds)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : m_connectionThreads)
        thread.join();
    close(m_listenFd);
}

std::string LoopbackServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.push_back(fd);
        m_connectionThreads.emplace_back([this, fd] {
            Connection connection(fd, *this);
            m_handler(connection);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_openFds.erase(std::find(m_openFds.begin(), m_openFds.end(), fd));
            close(fd);
        });
    }
}

std::string HttpResponse(int status, const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

LoopbackServer::Handler ServeRequests(std::function<std::string(const std::string& head)> respond)
{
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
    const size_t end = head.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    return head.substr(start + 1, end - start - 1);
}
