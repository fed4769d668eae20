// The viewer's web server: the page and its API, behind the token.
//
//   GET  /?token=T              the page (its script and style beside it)
//   POST /api/hello             a client joins: {"client": ID}, or 503 when full
//   GET  /api/state?client=ID&after=N
//                               the state (see Viewer::state), once its
//                               number passes N or after a while
//   GET  /api/image?n=N         the latest image, PNG
//   POST /api/change?client=ID  a change (see view_settings.h), JSON
//   POST /api/frame-it, /api/save, /api/bye?client=ID
#include "view.h"

#include "page_files.h"
#include "view_clients.h"
#include "viewer.h"

#include "terminal_text.h"

#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <random>
#include <thread>

namespace vdbshade::app {

namespace {

/// The largest request body read: a change is a few hundred bytes.
constexpr std::size_t kMaxBodyBytes = 16 * 1024;
/// Threads serving requests: a long poll and a request or two per client.
constexpr std::size_t kServerThreads = 3 * kMaxViewClients + 2;
/// How long a state request waits for a newer state.
constexpr std::chrono::milliseconds kStateWait{2000};

/// 128 random bits as 32 hex digits, from the system's entropy.
std::string randomToken()
{
    std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = device();
        for (int b = 0; b < 8; ++b) token += kHex[(word >> (4 * b)) & 0xf];
    }
    return token;
}

/// Compares in a time that does not tell how much of @a given was right.
bool sameToken(const std::string& given, const std::string& token)
{
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

void sendJson(httplib::Response& res, const nlohmann::json& j, int status = 200)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void sendProblem(httplib::Response& res, int status, const std::string& problem)
{
    sendJson(res, {{"problem", problem}}, status);
}

/// The request's body as JSON, or nothing (and a refusal sent).
std::optional<nlohmann::json> bodyJson(const httplib::Request& req, httplib::Response& res)
{
    nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) {
        sendProblem(res, 400, "the request is not JSON");
        return std::nullopt;
    }
    return j;
}

/// The page's files, with the token written into the page's links.
void servePage(httplib::Server& server, const std::string& token)
{
    for (const PageFile& file : pageFiles()) {
        const std::string name = file.name;
        const std::string path = name == "index.html" ? "/" : "/" + name;
        server.Get(path, [&file, token](const httplib::Request&, httplib::Response& res) {
            std::string body(file.data, file.size);
            for (std::size_t at; (at = body.find("{{TOKEN}}")) != std::string::npos;) body.replace(at, 9, token);
            res.set_header("Cache-Control", "no-store");
            res.set_content(body, file.type);
        });
    }
}

/// The API: each call of a client that joined counts as its sign of life.
void serveApi(httplib::Server& server, Viewer& viewer, ViewClients& clients)
{
    const auto known = [&clients](const httplib::Request& req, httplib::Response& res) {
        if (clients.seen(req.get_param_value("client"))) return true;
        sendProblem(res, 410, "this page's client has gone: load the page again");
        return false;
    };
    server.Post("/api/hello", [&](const httplib::Request&, httplib::Response& res) {
        const std::string id = clients.join();
        if (id.empty()) return sendProblem(res, 503, "too many clients: at most " + std::to_string(kMaxViewClients));
        viewer.nudge();
        sendJson(res, {{"client", id}});
    });
    server.Post("/api/bye", [&](const httplib::Request& req, httplib::Response& res) {
        clients.leave(req.get_param_value("client"));
        viewer.nudge();
        sendJson(res, nlohmann::json::object());
    });
    server.Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
        if (!known(req, res)) return;
        const std::string after = req.get_param_value("after");
        const ViewClients::Waiting waiting(clients, req.get_param_value("client"));
        viewer.waitPast(after.empty() ? 0 : std::strtoull(after.c_str(), nullptr, 10), kStateWait);
        sendJson(res, viewer.state());
    });
    server.Get("/api/image", [&](const httplib::Request&, httplib::Response& res) {
        const ViewImage image = viewer.image();
        if (!image.png) return sendProblem(res, 404, "no image yet");
        res.set_header("Cache-Control", "no-store");
        res.set_content(image.png->data(), image.png->size(), "image/png");
    });
    server.Post("/api/change", [&](const httplib::Request& req, httplib::Response& res) {
        if (!known(req, res)) return;
        const std::optional<nlohmann::json> change = bodyJson(req, res);
        if (!change) return;
        if (const std::string refused = viewer.change(*change); !refused.empty()) return sendProblem(res, 400, refused);
        sendJson(res, viewer.state());
    });
    server.Post("/api/frame-it", [&](const httplib::Request& req, httplib::Response& res) {
        if (!known(req, res)) return;
        viewer.frameIt();
        sendJson(res, viewer.state());
    });
    server.Post("/api/save", [&](const httplib::Request& req, httplib::Response& res) {
        if (!known(req, res)) return;
        try {
            const SavedView saved = viewer.save();
            std::fprintf(stderr, "vdbshade view: saved %s; render it with:\n  %s\n",
                         escapeControls(saved.file).c_str(), escapeControls(saved.command).c_str());
            sendJson(res, {{"file", saved.file}, {"command", saved.command}});
        } catch (const std::exception& e) {
            sendProblem(res, 500, e.what());
        }
    });
}

/// Refuses every request without the token, before it is routed.
void requireToken(httplib::Server& server, const std::string& token)
{
    server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
        if (sameToken(req.get_param_value("token"), token)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("refused: this address needs the token that vdbshade view printed\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
}

/// Whether @a address is this machine's alone: 127.0.0.0/8, ::1 or localhost.
bool isLoopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

} // namespace

int serveView(const ViewSetup& setup)
{
    // SIGINT and SIGTERM are waited for by one thread, which stops the
    // server; every thread made from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ViewClients clients;
    Viewer viewer(setup, [&clients] { return clients.any(); });
    viewer.start();

    const std::string token = randomToken();
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    server.set_keep_alive_timeout(3);
    requireToken(server, token);
    servePage(server, token);
    serveApi(server, viewer, clients);

    const int port = setup.port > 0 ? (server.bind_to_port(setup.listen.c_str(), setup.port) ? setup.port : -1)
                                     : server.bind_to_any_port(setup.listen.c_str());
    if (port <= 0) {
        std::fprintf(stderr, "vdbshade view: cannot listen on %s port %d\n", escapeControls(setup.listen).c_str(),
                     setup.port);
        return 2;
    }
    if (!isLoopback(setup.listen))
        std::fprintf(stderr,
                     "vdbshade view: WARNING: listening on %s, not on this machine's loopback address: anyone who "
                     "can reach it and has the address below can see the cache and every grid it holds\n",
                     escapeControls(setup.listen).c_str());
    const bool ipv6 = setup.listen.find(':') != std::string::npos;
    std::printf("vdbshade view: open http://%s%s%s:%d/?token=%s\n", ipv6 ? "[" : "", setup.listen.c_str(),
                ipv6 ? "]" : "", port, token.c_str());
    std::fflush(stdout);

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    });
    server.listen_after_bind();
    pthread_kill(waiter.native_handle(), SIGTERM); // when the server stopped by itself
    waiter.join();
    std::fprintf(stderr, "vdbshade view: stopped\n");
    return 0;
}

} // namespace vdbshade::app
