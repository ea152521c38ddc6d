/*
 * Serves HTTP and the gateway WebSocket on one Boost.Asio io_context run by a pool of threads.
 * Impl accepts on its own strand and admits each socket through the ConnectionGate, shedding the
 * longest-waiting idle session when full; each socket gets an HttpSession on a fresh strand. A
 * request is read head first, screened by the App, its body read into a string or streamed through
 * the multipart parser, answered, and keep-alive loops back. An upgrade on /api/v1/ws moves the
 * socket and its Slot into a WsSession; shutdown closes the acceptor and gateway sockets, then
 * stops the loop.
 */
#include "net/http_server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <thread>

#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "gateway/frames.hpp"
#include "net/connection_gate.hpp"
#include "net/multipart.hpp"

namespace tesmora {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Idle bounds reading a head and writing a plain answer, transfer covers multipart bodies and file
// downloads, grace caps how long shutdown waits for gateway sockets, and linger caps draining
// after a half-close.
constexpr auto idle_timeout = std::chrono::seconds(60);
constexpr auto transfer_timeout = std::chrono::minutes(15);
constexpr auto shutdown_grace = std::chrono::seconds(2);
constexpr auto linger_timeout = std::chrono::seconds(2);

// A request body that streams into the multipart parser instead of memory.
struct MultipartBody {
    // read_multipart sets parser before the read starts; error keeps the failure that put stopped
    // on, which on_multipart_body turns into the answer.
    struct value_type {
        MultipartParser* parser = nullptr;
        std::optional<MultipartError> error;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // The declared length is not checked here; the parser's body_limit and the multipart
        // limits bound the size.
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            // Counts only buffers fed whole; on a failure the count stops before the failing
            // buffer and the set ec makes Beast abort the read.
            std::size_t consumed = 0;
            for (auto buffer : beast::buffers_range_ref(buffers)) {
                try {
                    body_.parser->feed({static_cast<const char*>(buffer.data()), buffer.size()});
                } catch (const MultipartError& error) {
                    body_.error = error;
                    ec = beast::errc::make_error_code(beast::errc::invalid_argument);
                    return consumed;
                } catch (const std::exception& error) {
                    // The disk refused (full, quota, I/O error): an answer, not a reset connection.
                    log::error(std::string("storing an upload failed: ") + error.what());
                    body_.error = MultipartError("The server could not store the upload", 507);
                    ec = beast::errc::make_error_code(beast::errc::invalid_argument);
                    return consumed;
                }
                consumed += buffer.size();
            }
            ec = {};
            return consumed;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// A socket whose peer is already gone gives "?" instead of an exception.
std::string remote_address(const tcp::socket& socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("?") : endpoint.address().to_string();
}

// One gateway WebSocket, touched only on its socket's strand: send_text and close post onto it, so
// callers on other threads never use the stream directly. Pending handlers hold shared_from_this,
// keeping the session alive.
class WsSession : public GatewayConnection, public std::enable_shared_from_this<WsSession> {
public:
    // A refused token still yields a session, with empty ids, so the handshake completes and a
    // close code can tell the client why.
    WsSession(tcp::socket&& socket, App& app, const std::optional<AuthUser>& auth, ConnectionGate::Slot slot)
        : GatewayConnection(auth ? auth->user_id : std::string(), auth ? auth->session_id : std::string()),
          ws_(std::move(socket)),
          app_(app),
          authorized_(auth.has_value()),
          slot_(std::move(slot)) {}

    void run(const http::request<http::empty_body>& upgrade) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(max_client_frame_bytes);
        ws_.async_accept(upgrade, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
    }

    void send_text(std::shared_ptr<const std::string> frame) override {
        net::post(ws_.get_executor(),
                  [self = shared_from_this(), frame = std::move(frame)]() mutable { self->enqueue(std::move(frame)); });
    }

    void close(std::uint16_t code, std::string reason) override {
        net::post(ws_.get_executor(),
                  [self = shared_from_this(), code, reason = std::move(reason)] { self->begin_close(code, reason); });
    }

private:
    void on_accept(beast::error_code ec) {
        // A failed handshake just drops the session; an unauthorized one is closed with
        // invalid_token and never attached, so the App never sees it.
        if (ec) return;
        if (!authorized_) {
            closing_ = true;
            ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_code::invalid_token),
                                                    "Invalid or expired token"),
                            [self = shared_from_this()](beast::error_code) {});
            return;
        }
        // Set before gateway_opened so that finished reports the closure to the App once.
        attached_ = true;
        app_.gateway_opened(shared_from_this());
        read();
        beat();
    }

    // A frame now and every interval after, while the socket lasts: the client's proof that the
    // connection is alive even when nothing else happens.
    void beat() {
        // Sends a heartbeat at once and then every interval; cancelling the timer in finished
        // completes the wait with an error, which ends the chain and its hold on the session.
        if (!attached_ || closing_) return;
        auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(app_.config().gateway_heartbeat);
        enqueue(std::make_shared<const std::string>(heartbeat_frame(interval)));
        heartbeat_.expires_after(interval);
        heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->beat();
        });
    }

    void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this())); }

    void on_read(beast::error_code ec, std::size_t) {
        // Any read error, the peer's close included, ends the session; binary frames and those
        // arriving after closing began are dropped, and the buffer is emptied so the next message
        // does not append to this one.
        if (ec) return finished();
        if (ws_.got_text() && !closing_) app_.gateway_frame(*this, beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        read();
    }

    void finished() {
        heartbeat_.cancel();
        if (!attached_) return;
        attached_ = false;
        app_.gateway_closed(*this);
    }

    void enqueue(std::shared_ptr<const std::string> frame) {
        if (closing_) return;
        queued_bytes_ += frame->size();
        queue_.push_back(std::move(frame));
        // Frames pile up while a write is in flight; past either cap the client counts as stalled
        // and the socket is closed outright, without a close frame, so the pending read fails and
        // finished runs.
        if (queue_.size() > max_queued_frames || queued_bytes_ > max_queued_bytes) {
            log::warn("disconnecting a gateway client that stopped reading its events");
            closing_ = true;
            queue_.clear();
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        if (!writing_) write();
    }

    void write() {
        writing_ = true;
        ws_.text(true);
        // Only the front frame is written and it stays queued until on_write pops it, so
        // queued_bytes_ includes the frame on the wire.
        ws_.async_write(net::buffer(*queue_.front()),
                        beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        writing_ = false;
        if (ec) return;  // the read side sees the failure and ends the session
        // An overflow in enqueue may have cleared the queue meanwhile, so the pop is guarded.
        if (!queue_.empty()) {
            queued_bytes_ -= queue_.front()->size();
            queue_.pop_front();
        }
        // A close requested during a write waits for that write, since Beast allows one write
        // operation at a time and the close frame is one.
        if (pending_close_) return send_close();
        if (!queue_.empty()) write();
    }

    void begin_close(std::uint16_t code, const std::string& reason) {
        if (closing_) return;
        // From here enqueue drops new frames and on_read ignores incoming ones; the 123-byte cut
        // is the 125-byte control payload less the 2-byte close code.
        closing_ = true;
        // Reasons travel in a control frame: at most 123 bytes.
        pending_close_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason.substr(0, 123));
        if (!writing_) send_close();
    }

    void send_close() {
        // Unsent frames are dropped: nothing may follow the close frame.
        queue_.clear();
        queued_bytes_ = 0;
        ws_.async_close(*pending_close_, [self = shared_from_this()](beast::error_code) {});
    }

    websocket::stream<beast::tcp_stream> ws_;
    // Declared after ws_ because it is built from ws_'s executor and members initialize in
    // declaration order; its handler thus runs on the session's strand.
    net::steady_timer heartbeat_{ws_.get_executor()};
    beast::flat_buffer buffer_;
    App& app_;
    bool authorized_;
    bool attached_ = false;
    bool writing_ = false;
    bool closing_ = false;
    std::optional<websocket::close_reason> pending_close_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    ConnectionGate::Slot slot_;
};

// One HTTP connection that may serve several keep-alive requests, each going head, screening,
// body, App, reply, then after_write, which reads the next head or shuts down. While waiting for a
// head it is registered with the gate as sheddable.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, App& app, ConnectionGate& gate, ConnectionGate::Slot slot)
        : remote_(remote_address(socket)), stream_(std::move(socket)), app_(app), gate_(gate), slot_(std::move(slot)) {}
    // Unregistering here keeps the gate from holding a closer whose weak pointer would lock to
    // nothing, which would make a shed close no socket.
    ~HttpSession() { stop_waiting(); }

    void run() {
        // Sheddable from the moment it is accepted, before its first read is even scheduled.
        start_waiting();
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_head, shared_from_this()));
    }

private:
    // Until a request arrives this connection may be closed to make room for others.
    void start_waiting() {
        // Ticket 0 means not registered; the gate's tickets start at 1.
        if (waiting_ticket_ != 0) return;
        // The closer holds only a weak pointer, so registration does not keep the session alive,
        // and it posts the close onto this session's strand because shed_oldest runs on the accept
        // strand; the closed socket fails the pending read.
        waiting_ticket_ = gate_.waiting([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                net::post(self->stream_.get_executor(), [self] {
                    beast::error_code ignored;
                    self->stream_.socket().close(ignored);
                });
            }
        });
    }

    void read_head() {
        start_waiting();
        head_parser_.emplace();
        head_parser_->header_limit(max_header_bytes);
        // Body limits depend on the route; they are checked once the head is known.
        head_parser_->body_limit(boost::none);
        stream_.expires_after(idle_timeout);
        http::async_read_header(stream_, buffer_, *head_parser_,
                                beast::bind_front_handler(&HttpSession::on_head, shared_from_this()));
    }

    void stop_waiting() {
        if (waiting_ticket_ != 0) gate_.stop_waiting(waiting_ticket_);
        waiting_ticket_ = 0;
    }

    void on_head(beast::error_code ec, std::size_t) {
        // A head has arrived, so the connection is busy and no longer sheddable until it waits
        // again.
        stop_waiting();
        if (ec == http::error::end_of_stream) return shutdown();
        if (ec == http::error::header_limit) return reply_error(431, "Request headers are too large");
        // Other errors, a timeout or a shed close among them, end the session without an answer.
        if (ec) return;
        const auto& head = head_parser_->get();
        request_ = Request{};
        request_.remote_address = remote_;
        request_.method = parse_method(head.method_string());
        // Names are lowercased for lookup; a repeated header keeps its last value.
        for (const auto& field : head) request_.headers[ascii_lower(field.name_string())] = std::string(field.value());
        if (!parse_target(head.target(), request_)) return reply_error(400, "Malformed request target");

        if (websocket::is_upgrade(head)) {
            if (request_.segments != std::vector<std::string>{"api", "v1", "ws"}) {
                return reply_error(404, "Not found");
            }
            auto token = request_.query.find("token");
            std::optional<AuthUser> auth;
            // Without a valid token auth stays empty, and the refusal comes after the handshake as
            // a close code, not as an HTTP status.
            if (token != request_.query.end()) auth = app_.authenticate(token->second);
            log::info(std::string("GET /api/v1/ws 101 ") + (auth ? "accepted" : "refused: invalid token"));
            // The tcp_stream timeout is turned off; the WebSocket stream's suggested timeouts set
            // in run take over.
            stream_.expires_never();
            // The socket and the Slot move over, so the open-socket count follows the socket, and
            // this HttpSession ends once its handlers release it.
            std::make_shared<WsSession>(stream_.release_socket(), app_, auth, std::move(slot_))
                ->run(head_parser_->release());
            return;
        }

        auto screening = app_.screen(request_);
        if (screening.early) return reply(std::move(*screening.early), false);
        cost_ = screening.cost;
        bool multipart = screening.body == BodyKind::Multipart;
        // E.g. for a multipart upload, a declared Content-Length above upload_limit plus
        // multipart_overhead_allowance is refused before any body byte is read; a body without a
        // length is stopped later by body_limit.
        std::uint64_t limit =
            multipart ? app_.config().upload_limit + multipart_overhead_allowance : max_json_body_bytes;
        if (auto length = head_parser_->content_length(); length && *length > limit) {
            return reply_error(413, multipart ? "The uploaded file is too large" : "The request body is too large");
        }
        upload_room_ = std::move(screening.upload_room);
        if (auto length = head_parser_->content_length();
            length && upload_room_ && *length > upload_room_->bytes + multipart_overhead_allowance) {
            return reply_logged(error_response(413, upload_room_->refusal), false);
        }
        if (multipart) return read_multipart();
        // The string parser takes over the head parser's state, so the head is not read again.
        string_parser_.emplace(std::move(*head_parser_));
        string_parser_->body_limit(max_json_body_bytes);
        http::async_read(stream_, buffer_, *string_parser_,
                         beast::bind_front_handler(&HttpSession::on_string_body, shared_from_this()));
    }

    void on_string_body(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return reply_error(413, "The request body is too large");
        if (ec) return;
        bool keep_alive = string_parser_->get().keep_alive();
        request_.body = std::move(string_parser_->get().body());
        string_parser_.reset();
        if (cost_ == Cost::PasswordHash) return handle_on_hashing_pool(keep_alive);
        reply(app_.handle(request_), keep_alive);
    }

    // Password hashing never runs on a network thread; the answer comes back to this session's strand.
    void handle_on_hashing_pool(bool keep_alive) {
        // The job holds the session, so it lives until the answer is written; no read is pending
        // meanwhile, so the strand does not touch request_ while the pool uses it.
        bool queued = app_.services().hashing.submit([self = shared_from_this(), keep_alive] {
            Response response = self->app_.handle(self->request_);
            net::post(self->stream_.get_executor(), [self, keep_alive, response = std::move(response)]() mutable {
                self->reply(std::move(response), keep_alive);
            });
        });
        // A refused submit means the pool would not take the job; the client gets 503 with a
        // Retry-After of one second.
        if (queued) return;
        Response busy = error_response(503, "The server is busy. Please try again in a moment.");
        busy.headers.emplace_back("Retry-After", "1");
        reply_logged(std::move(busy), keep_alive);
    }

    void read_multipart() {
        auto boundary = MultipartParser::boundary_of(request_.header("content-type"));
        if (!boundary) return reply_error(400, "Expected a multipart/form-data body");
        const auto& services = app_.services();
        form_ = std::make_unique<MultipartForm>();
        MultipartLimits limits;
        limits.max_file_bytes = services.config.upload_limit;
        // The room, when known, caps all files together and supplies the refusal message.
        if (upload_room_) {
            limits.max_total_file_bytes = upload_room_->bytes;
            limits.over_total = upload_room_->refusal;
        }
        multipart_ = std::make_unique<MultipartParser>(*boundary, services.temp_dir, limits, *form_);
        multipart_parser_.emplace(std::move(*head_parser_));
        multipart_parser_->body_limit(services.config.upload_limit + multipart_overhead_allowance);
        // Set before the read starts, so MultipartBody::reader::put feeds this parser.
        multipart_parser_->get().body().parser = multipart_.get();
        stream_.expires_after(transfer_timeout);
        http::async_read(stream_, buffer_, *multipart_parser_,
                         beast::bind_front_handler(&HttpSession::on_multipart_body, shared_from_this()));
    }

    void on_multipart_body(beast::error_code ec, std::size_t) {
        auto& body = multipart_parser_->get().body();
        std::optional<Response> refusal;
        // The parser's own error is checked first because put sets ec whenever it stores one; a
        // read failure without it ends the session silently, and a complete body is still checked
        // for its closing boundary.
        if (body.error) {
            refusal = error_response(body.error->status(), body.error->what());
        } else if (ec == http::error::body_limit) {
            refusal = error_response(413, "The uploaded file is too large");
        } else if (ec) {
            form_.reset();
            return;
        } else {
            try {
                multipart_->finish();
            } catch (const MultipartError& error) {
                refusal = error_response(error.status(), error.what());
            }
        }
        if (refusal) {
            // Dropping the form deletes its temporary files; the connection closes because the
            // rest of the body stays unread, and shutdown lingers to drain it.
            form_.reset();
            return reply_logged(std::move(*refusal), false);
        }
        bool keep_alive = multipart_parser_->get().keep_alive();
        multipart_parser_.reset();
        multipart_.reset();
        Response response = app_.handle(request_, form_.get());
        form_.reset();  // deletes temporary files the handler did not keep
        reply(std::move(response), keep_alive);
    }

    // Refusals decided here, before the app saw the request, still get one log line.
    void reply_error(unsigned status, const char* message) { reply_logged(error_response(status, message), false); }

    void reply_logged(Response response, bool keep_alive) {
        App::add_common_headers(response);
        log::info(std::string(method_name(request_.method)) + " (refused before routing) " +
                  std::to_string(response.status));
        reply(std::move(response), keep_alive);
    }

    template <class Body>
    void fill(http::response<Body>& message, const Response& response, bool keep_alive) {
        message.version(11);
        message.result(response.status);
        message.set(http::field::server, "tesmora-server");
        if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
        for (const auto& [name, value] : response.headers) message.set(name, value);
        message.keep_alive(keep_alive);
    }

    void reply(Response response, bool keep_alive) {
        stream_.expires_after(response.file ? transfer_timeout : idle_timeout);
        if (response.file) {
            beast::error_code ec;
            http::file_body::value_type file;
            file.open(response.file->c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                // The message lives in a shared_ptr held by the completion handler, so it outlives
                // the write.
                auto message = std::make_shared<http::response<http::file_body>>();
                fill(*message, response, keep_alive);
                message->body() = std::move(file);
                message->prepare_payload();
                return http::async_write(stream_, *message,
                                         [self = shared_from_this(), message, keep_alive](
                                             beast::error_code ec, std::size_t) { self->after_write(ec, keep_alive); });
            }
            response = error_response(404, "Not found");
            App::add_common_headers(response);
        }
        auto message = std::make_shared<http::response<http::string_body>>();
        fill(*message, response, keep_alive);
        message->body() = std::move(response.body);
        message->prepare_payload();
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
                              self->after_write(ec, keep_alive);
                          });
    }

    void after_write(beast::error_code ec, bool keep_alive) {
        if (ec) return;
        if (!keep_alive) return shutdown();
        read_head();
    }

    // Ends the answer, then reads and drops whatever the client still sends for a moment: closing
    // with unread bytes (a refused upload mid-body) would reset the connection and lose the answer.
    void shutdown() {
        beast::error_code ignored;
        // Only the send side closes, so the client sees the end of the answer while its extra
        // bytes can still arrive.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(linger_timeout);
        linger();
    }

    void linger() {
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(64 * 1024),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    // Any error, end of stream or the linger timeout included,
                                    // stops draining and lets the session go.
                                    if (!ec) self->linger();
                                });
    }

    // Declared before stream_ so remote_address reads the socket before it is moved into the
    // stream.
    std::string remote_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    App& app_;
    ConnectionGate& gate_;
    ConnectionGate::Slot slot_;
    std::uint64_t waiting_ticket_ = 0;
    Cost cost_ = Cost::Light;
    Request request_;
    std::optional<http::request_parser<http::empty_body>> head_parser_;
    std::optional<http::request_parser<http::string_body>> string_parser_;
    std::optional<http::request_parser<MultipartBody>> multipart_parser_;
    std::unique_ptr<MultipartForm> form_;
    std::unique_ptr<MultipartParser> multipart_;
    std::optional<UploadRoom> upload_room_;  // of the caller, for a form upload
};

}  // namespace

struct HttpServer::Impl {
    // max_connections 0 lets the gate derive its limit from the descriptor limit; ioc is declared
    // before the strand, acceptor and timers, which are built from it.
    explicit Impl(App& app)
        : app(app),
          gate(app.config().limits.max_connections),
          accept_strand(net::make_strand(ioc)),
          acceptor(accept_strand),
          timer(ioc),
          accept_backoff(accept_strand) {}

    void accept() {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            // A closed acceptor or a started shutdown ends the accept chain.
            if (!acceptor.is_open() || stopping) return;
            // The peer gave up before accept finished; there is nothing to back off from.
            if (ec == net::error::connection_aborted) return accept();
            if (ec) return back_off(ec);
            // When full, the longest-waiting idle session is shed; its close is posted, so open()
            // can briefly exceed the limit. With nothing to shed, the new socket is refused.
            if (gate.full() && !gate.shed_oldest()) {
                // Every slot holds a busy request or a gateway socket: refuse rather than exhaust descriptors.
                warn_sometimes("refusing a connection: " + std::to_string(gate.open()) + " sockets are open");
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<HttpSession>(std::move(socket), app, gate, gate.admit())->run();
            }
            accept();
        });
    }

    // Out of descriptors (or memory): retrying at once would spin. Make room and wait a moment.
    void back_off(const beast::error_code& ec) {
        warn_sometimes("accepting a connection failed: " + ec.message());
        gate.shed_oldest();
        accept_backoff.expires_after(std::chrono::milliseconds(50));
        accept_backoff.async_wait([this](beast::error_code wait_error) {
            if (!wait_error && acceptor.is_open() && !stopping) accept();
        });
    }

    // At most one such line a second: under attack, the log must not become the next problem.
    void warn_sometimes(const std::string& message) {
        // Only called on the accept strand, so last_warning needs no lock.
        auto now = std::chrono::steady_clock::now();
        if (now - last_warning < std::chrono::seconds(1)) return;
        last_warning = now;
        log::warn(message);
    }

    void begin_shutdown() {
        if (stopping.exchange(true)) return;
        log::info("shutting down");
        net::post(accept_strand, [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            accept_backoff.cancel();
        });
        app.services().hub.close_all(close_code::going_away, "Server is shutting down");
        deadline = std::chrono::steady_clock::now() + shutdown_grace;
        wait_for_sockets();
    }

    // Gives clients a moment to acknowledge the close frames, then stops the loop.
    void wait_for_sockets() {
        // Polls every 20 ms until no gateway connection remains or the grace runs out; stop makes
        // run return on every thread.
        if (app.services().hub.connection_count() == 0 || std::chrono::steady_clock::now() >= deadline) {
            ioc.stop();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(20));
        timer.async_wait([this](beast::error_code) { wait_for_sockets(); });
    }

    void start_threads() {
        unsigned count = app.config().threads;
        // hardware_concurrency may return 0, so at least two threads run.
        if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
        // The first accept is queued before any thread runs the loop, so run does not return at
        // once for lack of work.
        accept();
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this] {
                // A handler that throws is logged and run is entered again; run returns normally
                // only once the loop stops.
                for (;;) {
                    try {
                        ioc.run();
                        return;
                    } catch (const std::exception& error) {
                        log::error(std::string("unexpected error in the network loop: ") + error.what());
                    }
                }
            });
        }
    }

    void join() {
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        threads.clear();
        // Password checks still running post their answers into this (stopped) loop; let them finish.
        app.services().hashing.wait_idle();
    }

    App& app;
    ConnectionGate gate;
    net::io_context ioc;
    // The acceptor and its back-off timer are only touched on this strand.
    net::strand<net::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;
    net::steady_timer timer;
    net::steady_timer accept_backoff;
    std::chrono::steady_clock::time_point last_warning{};
    std::vector<std::thread> threads;
    // Atomic because begin_shutdown can run on any loop thread while accept handlers read it.
    std::atomic<bool> stopping{false};
    std::chrono::steady_clock::time_point deadline;
    unsigned short port = 0;
};

HttpServer::HttpServer(App& app) : impl_(std::make_unique<Impl>(app)) {
    const auto& config = app.config();
    // An unparsable bind address or a failed bind throws here, so the failure reaches main before
    // any thread starts.
    tcp::endpoint endpoint(net::ip::make_address(config.bind), config.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    impl_->port = acceptor.local_endpoint().port();
    // With port 0 the kernel chose; links written from now on must name the real port.
    app.services().config.port = impl_->port;
}

HttpServer::~HttpServer() {
    try {
        stop();
        // Sockets still registered belong to the loop that is about to go away.
        impl_->app.services().hub.detach_all();
    } catch (const std::exception& failure) {
        // Nothing can be recovered in a destructor; at least say why the process is about to end.
        log::error(std::string("stopping the server failed: ") + failure.what());
    }
}

unsigned short HttpServer::port() const { return impl_->port; }

void HttpServer::start() { impl_->start_threads(); }

void HttpServer::run_until_signal() {
    // The signal wait is queued on the loop itself, so SIGINT or SIGTERM starts the graceful
    // shutdown; join blocks until the loop stops.
    net::signal_set signals(impl_->ioc, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code ec, int) {
        if (!ec) impl_->begin_shutdown();
    });
    impl_->start_threads();
    impl_->join();
}

void HttpServer::stop() {
    // An empty thread list means the loop never ran, or stop already joined it.
    if (impl_->threads.empty()) return;
    net::post(impl_->ioc, [this] { impl_->begin_shutdown(); });
    impl_->join();
}

}  // namespace tesmora
