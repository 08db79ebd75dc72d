// A scripted HTTP server on 127.0.0.1 for tests that need a real peer. Each accepted
// connection runs the test's handler on a thread of its own; the handler reads and
// writes raw bytes, so it can send well-formed, cut, stalled or hostile responses.
// The destructor stops accepting, shuts open connections down and joins every thread.
// An HTTPS server presents a self-signed certificate that no client trusts by default;
// starting one makes the process ignore SIGPIPE.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer
{
public:
    class Connection
    {
    public:
        // tls is the connection's finished TLS session on an HTTPS server, else null.
        Connection(int fd, LoopbackServer& server, SSL* tls = nullptr)
            : m_fd(fd), m_server(server), m_tls(tls)
        {
        }

        // The request line and headers up to the blank line; empty once the peer has
        // closed or the server is stopping. Each request line is also recorded.
        std::string ReadRequestHead();
        bool Send(const std::string& bytes);
        // Ends the connection at once with a TCP reset instead of an orderly close;
        // later sends fail.
        void Reset();
        // True once the server is being destroyed: stalling handlers poll this.
        bool Stopping() const { return m_server.m_stopping; }

    private:
        int m_fd;
        LoopbackServer& m_server;
        SSL* m_tls;
        std::string m_buffer;
    };

    using Handler = std::function<void(Connection&)>;

    enum class Transport { Http, Https };

    explicit LoopbackServer(Handler handler, Transport transport = Transport::Http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return m_port; }
    // "http://127.0.0.1:PORT" (https for an HTTPS server) followed by path.
    std::string Url(const std::string& path) const;
    // An HTTPS server's certificate (PEM), issued to IP address 127.0.0.1 by itself;
    // empty for plain HTTP.
    const std::string& CertificatePem() const { return m_certificatePem; }
    // The request lines received so far, e.g. "GET /file HTTP/1.1".
    std::vector<std::string> RequestLines() const;

private:
    struct TlsContextDeleter
    {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };

    void AcceptLoop();
    void Serve(int fd);

    Handler m_handler;
    std::unique_ptr<SSL_CTX, TlsContextDeleter> m_tlsContext;
    std::string m_certificatePem;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connectionThreads;
    std::vector<int> m_openFds;
    std::vector<std::string> m_requestLines;
};

// A complete HTTP/1.1 response with a Content-Length.
std::string HttpResponse(int status, const std::string& body,
                         const std::string& extraHeaders = std::string());

// Answers every request on a connection (keep-alive) with the response that
// respond() returns for its request head.
LoopbackServer::Handler ServeRequests(std::function<std::string(const std::string& head)> respond);

// The path of a request head's request line ("/a?b=c" from "GET /a?b=c HTTP/1.1").
std::string RequestPath(const std::string& head);
