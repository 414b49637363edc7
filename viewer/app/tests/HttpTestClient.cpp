/*
 * Performs one HTTP/1.1 exchange per call over a blocking loop-back socket. The whole request is
 * composed as a single string and sent, then the answer is gathered until the peer closes, so the
 * request asks for "Connection: close". Only then is the answer cut into status, content type and
 * body. A failed connection, or an answer without a complete head, leaves the reply's status at 0.
 */
#include "viewer/app/tests/HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

namespace kesh::test {

namespace {

// The search starts behind the first line break, which skips the status line. The result is a view
// into `head` and lives no longer than it.
std::string_view FindHeader(std::string_view head, std::string_view name) {
    size_t position = 0;
    while ((position = head.find("\r\n", position)) != std::string_view::npos) {
        position += 2;
        // On the last line find gives npos; the count is then larger than what is left, and substr
        // stops at the end.
        std::string_view const line = head.substr(position, head.find("\r\n", position) - position);
        if (line.size() > name.size() + 1 && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return value;
        }
    }
    return {};
}

}  // namespace

HttpReply SendRequest(uint16_t port, std::string_view method, std::string_view target, std::string_view headers,
                      std::string_view body) {
    HttpReply reply;
    int const socketHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketHandle < 0)
        return reply;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socketHandle, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        close(socketHandle);
        return reply;
    }

    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (headers.find("Host:") == std::string_view::npos)
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += headers;
    request += "Connection: close\r\n";
    // An empty POST still states a length of 0.
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    for (size_t sent = 0; sent < request.size();) {
        ssize_t const n = send(socketHandle, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send still goes on to the read, since a server may refuse a request and answer
        // before taking all of it.
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }

    std::string answer;
    char chunk[16384];
    for (ssize_t n; (n = recv(socketHandle, chunk, sizeof(chunk), 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    close(socketHandle);

    size_t const headEnd = answer.find("\r\n\r\n");
    // The prefix is 9 characters long, so in "HTTP/1.1 200 OK" the number starts at offset 9.
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos)
        return reply;
    reply.status = std::atoi(answer.c_str() + 9);
    std::string_view const head(answer.data(), headEnd);
    reply.contentType = std::string(FindHeader(head, "Content-Type"));
    reply.body = answer.substr(headEnd + 4);
    return reply;
}

}  // namespace kesh::test
