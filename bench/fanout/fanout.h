#pragma once
// fanout_bench: one publisher's events copied to N subscribers, measured the
// same way through three carriers (the plug-in in webconfigd, Redis pub/sub,
// bare UNIX socketpairs).
//
// What every column shares is declared here: the payload generator and its
// check with the latency histogram (payload.cpp), the reader threads that
// drain the subscribers (readers.cpp), the flow-controlled publisher loop and
// one measured run (publisher.cpp), process figures from /proc, child
// processes and sockets (process.cpp).
//
// Thread rules: a reader_pool is built, started and joined by one thread; its
// progress figures (min_received) are read by the publisher thread.

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_stream.h"

namespace fanout {

// ---- clock ---------------------------------------------------------------

uint64_t now_ns();  // CLOCK_MONOTONIC

// ---- payload -------------------------------------------------------------

// Every event is one JSON object of exactly `size` bytes:
//   {"info":[],"name":"BENCH","type":1,"seq":N,"t":T,"pad":"xxx...x"}
// seq counts from 0 without gaps; t is the publish time, CLOCK_MONOTONIC ns.
inline constexpr char kPayloadPrefix[] = "{\"info\":[],\"name\":\"BENCH\",\"type\":1,\"seq\":";
inline constexpr size_t kPayloadPrefixLen = sizeof kPayloadPrefix - 1;
// The smallest size that holds the largest seq and time stamp.
inline constexpr size_t kMinPayloadSize = 128;

// Appends the event to `out`; returns false when `size` is too small.
bool append_payload(std::string& out, uint64_t seq, uint64_t t_ns, size_t size);

// What a reader makes of one received text.
enum class check_result { ok, foreign, bad };
// `foreign`: a whole text that is not a benchmark event (e.g. a poller event
// of the plug-in). `bad`: a benchmark event of the wrong size or form; `why`
// says what is wrong.
check_result check_payload(const char* p, size_t n, size_t size, uint64_t& seq, uint64_t& t_ns,
                           std::string& why);

// ---- latency histogram -----------------------------------------------------

// Log-linear buckets, 32 per power of two (about 3 % wide), up to 2^40 ns.
class histogram {
  public:
    histogram();
    void add(uint64_t v);
    void merge(const histogram& o);
    uint64_t count() const { return count_; }
    // The value below which `q` (0..1) of the samples lie (bucket middle).
    double quantile(double q) const;
    uint64_t max() const { return max_; }

  private:
    static size_t index(uint64_t v);
    static uint64_t lower(size_t i);
    std::vector<uint64_t> b_;
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

// ---- readers ---------------------------------------------------------------

enum class framing {
    delimited,  // text followed by 05 07 07 05 (plug-in, kernel)
    redis,      // RESP pub/sub messages, parsed by hiredis's reader
    websocket,  // WebSocket frames from a server (unmasked), one text per message
};

using client_stream::kDelimiter;
inline constexpr size_t kDelimiterLen = client_stream::kDelimiterSize;

struct subscriber {
    int fd = -1;
    framing kind = framing::delimited;
    std::string pending;        // bytes of an incomplete text (or frame)
    std::string message;        // framing::websocket: the fragments of a message so far
    bool in_message = false;    // framing::websocket: a fragmented message is open
    redisReader* rr = nullptr;  // framing::redis; owned
    uint64_t next_seq = 0;      // events received in order so far
    uint64_t foreign = 0;       // other texts received (and skipped)
    bool failed = false;
    std::string why;  // when failed
    ~subscriber();
};

// The bytes of one read as a parser sees them: straight from the read
// buffer, unless an earlier read left the start of a text (or frame) in
// s.pending, which then gets the new bytes appended. keep() leaves what
// follows `pos` in s.pending for the next read.
class read_view {
  public:
    read_view(subscriber& s, const char* data, size_t n);
    const char* data() const { return p_; }
    size_t size() const { return len_; }
    void keep(size_t pos);

  private:
    subscriber& s_;
    const char* const in_;
    const char* p_;
    size_t len_;
};

// Reader threads, each draining its share of the subscribers with epoll.
// Every subscriber must receive every event, in order, whole; one that does
// not is marked failed and left alone from then on.
class reader_pool {
  public:
    reader_pool(std::vector<std::unique_ptr<subscriber>> subs, int threads, size_t size);
    ~reader_pool();

    void start();
    // The events that every healthy subscriber has received (the slowest
    // one's count); what the publisher's window is measured against.
    uint64_t min_received() const;
    // Declares the run's last event; then waits until every healthy
    // subscriber has all `total` events or `timeout_ms` has passed.
    // Returns the time the last one arrived (CLOCK_MONOTONIC ns).
    uint64_t finish(uint64_t total, int timeout_ms);

    // After finish().
    uint64_t delivered() const;  // events received, all subscribers together
    size_t failed() const;
    std::string first_failure() const;
    const histogram& latency() const { return latency_; }
    double reader_cpu_max() const { return cpu_max_; }  // busiest thread, seconds
    size_t subscribers() const { return subs_.size(); }
    // Stops the threads and hands the subscribers back for another run.
    std::vector<std::unique_ptr<subscriber>> release();

  private:
    struct thread_state {
        std::vector<subscriber*> subs;
        std::atomic<uint64_t> min_seq{0};
        std::atomic<uint64_t> done_at{0};  // when all of its subscribers had the total
        histogram lat;
        double cpu = 0;
        std::thread th;
    };
    void run(thread_state& ts);
    void take(subscriber& s, const char* data, size_t n, uint64_t now, thread_state& ts);
    void text(subscriber& s, const char* p, size_t n, uint64_t now, thread_state& ts);
    void fail(subscriber& s, const std::string& why);

    std::vector<std::unique_ptr<subscriber>> subs_;
    std::vector<std::unique_ptr<thread_state>> threads_;
    const size_t size_;
    std::atomic<uint64_t> total_{UINT64_MAX};
    std::atomic<bool> stop_{false};
    histogram latency_;
    double cpu_max_ = 0;
};

// ---- publisher -------------------------------------------------------------

struct run_params {
    int clients = 1;
    size_t size = 256;
    double seconds = 2;
    double rate = 0;         // events/s; 0: as fast as the window allows
    uint64_t window = 1024;  // events published and not yet received by every reader
    int readers = 4;
    int stalled = 0;  // further subscribers that never read (flood runs)
};

// Publishes for params.seconds: each round encodes up to `batch_bytes` worth
// of events (never more than the window and, when paced, the events due)
// with `encode` and hands them to `send` (which returns false on a fatal
// error). Returns the number of events published, or -1 when `send` failed.
using encode_fn = std::function<void(std::string& out, uint64_t seq, uint64_t t_ns)>;
using send_fn = std::function<bool(const std::string& batch, size_t events)>;
int64_t publish(const run_params& p, const reader_pool& readers, size_t batch_bytes,
                const encode_fn& encode, const send_fn& send, uint64_t& started_ns);

// ---- results -----------------------------------------------------------------

struct run_result {
    std::string column;  // "plugin", "redis", "kernel", "kernel_batched"
    std::string mode;    // "flood" or "paced"
    bool ran = false;
    std::string skipped;  // why it did not run
    uint64_t published = 0;
    uint64_t delivered = 0;
    double seconds = 0;
    double events_per_s = 0;  // delivered / seconds
    double p50_us = 0, p99_us = 0, max_us = 0;
    double server_cpu_s = -1;  // the serving process (webconfigd, redis-server)
    double cpu_s_per_m = -1;   // server_cpu_s per million delivered events
    double server_rss_peak_mb = -1;
    // VmRSS when the run began and when the last event had been delivered
    // (cuts may still be under way then).
    double server_rss_before_mb = -1;
    double server_rss_after_mb = -1;
    // With stalled subscribers: VmRSS once they have all been cut (or 3 s
    // have passed) and it has stopped falling (at most 3 s more).
    double server_rss_settled_mb = -1;
    double settled_lo = -1, settled_hi = -1;  // its range over repetitions
    // The serving process's RSS growth when the clients had connected and
    // subscribed, before any event, per client (KB).
    double idle_kb_per_client = -1;
    double reader_cpu_max_s = 0;
    size_t failed_clients = 0;
    std::string failure;
    // Subscribers that never read, and how many of them the server cut off
    // during the run; the last cut, seconds after publishing began.
    int stalled = 0;
    int stalled_cut = 0;
    double stalled_last_cut_s = -1;
    // Repetitions folded into this result (the figures are their medians),
    // and the range of the delivery rate and of p99 over them.
    int reps = 1;
    double rate_lo = -1, rate_hi = -1;
    double p99_lo = -1, p99_hi = -1;
};

// Runs one column's runs for one (clients, size) configuration.
using column_fn =
    std::function<std::vector<run_result>(const run_params& flood, const run_params& paced)>;

// ---- processes and /proc ---------------------------------------------------

struct proc_figures {
    double cpu_s = -1;        // user + system, all threads
    double rss_peak_mb = -1;  // VmHWM
    double rss_mb = -1;       // VmRSS
};
proc_figures read_proc(pid_t pid);
// Below this many clients the RSS that they add is within the noise of the
// server's own (pages and heap growth of a few KB): no per-client figure.
inline constexpr int kIdleMinClients = 100;
// (after.rss - before.rss) / clients in KB; -1 when unknown or when clients
// is below kIdleMinClients.
double idle_kb_per_client(const proc_figures& before, const proc_figures& after, int clients);

// The 1, 5 and 15 minute load averages of /proc/loadavg ("?" when unknown).
std::string load_average();

// Raises this process's descriptor limit (which the servers it starts
// inherit) to at least `needed`: the soft limit to the hard one, and the hard
// one too where this process may (CAP_SYS_RESOURCE, up to fs.nr_open). An
// empty string when the limit is now at least `needed`; otherwise what it is
// and what to do.
std::string raise_descriptor_limit(uint64_t needed);

// fork + exec with stdout and stderr appended to `log`; `stdin_text`, when
// not empty, is written to the child's standard input.
pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& log,
            const std::string& stdin_text = {});
// SIGTERM, then SIGKILL after `timeout_ms`; the exit status or -1.
int stop_process(pid_t pid, int timeout_ms);
// Exit status, or -1 while it runs after `timeout_ms`.
int wait_process(pid_t pid, int timeout_ms);
bool wait_for(const std::function<bool()>& cond, int timeout_ms);
bool file_exists(const std::string& path);
std::string last_lines(const std::string& path, int lines);

// Connects a blocking UNIX stream socket; -1 with `error` set.
int connect_unix(const std::string& path, std::string& error);
bool write_all(int fd, const char* p, size_t n);
void set_nonblocking(int fd);

// ---- WebSocket clients (ws_client.cpp) ----------------------------------------

// Connects to 127.0.0.1:port and upgrades `path` to a WebSocket (no
// extensions asked for, so none are used); a blocking descriptor, or -1 with
// `error` set. Bytes that followed the server's answer are put in `rest`.
int ws_connect(int port, const std::string& path, std::string& rest, std::string& error);
// Appends one masked text frame holding p[0..n) (clients must mask). With
// `zero_key` the key is 0, which leaves the bytes as they are (cheap for a
// publisher); otherwise a fixed non-zero key.
void ws_append_frame(std::string& out, const char* p, size_t n, bool zero_key = false);
// Feeds bytes from the server to `s` (framing::websocket): each whole text
// or binary message goes to on_text, which returns false to stop. False with
// `why` set on a protocol fault or a close frame. Pings and pongs count as
// foreign.
bool ws_feed(subscriber& s, const char* data, size_t n,
             const std::function<bool(const char*, size_t)>& on_text, std::string& why);
// Blocks until a whole message arrives on s (at most 15 s); false on error.
bool ws_read_message(subscriber& s, std::string& out, std::string& error);

// ---- columns -----------------------------------------------------------------

struct plugin_setup {
    std::string webconfigd, mgrapi_sim, plugin;
    std::string root;  // CONFIG_PLUGIN_ROOT of this process and its children
    std::string password;
    std::vector<std::string> host_args;  // extra flags for webconfigd
    std::vector<std::string> sim_args;   // extra flags for mgrapi-sim
};
std::vector<run_result> run_kernel(const run_params& flood, const run_params& paced);
std::vector<run_result> run_redis(const run_params& flood, const run_params& paced,
                                  const std::string& redis_server, const std::string& dir);
// The plug-in over webconfigd's UNIX socket; `column` names the build
// ("plugin": this one, "libhv": the plug-in and webconfigd built on libhv).
std::vector<run_result> run_plugin(const char* column, const run_params& flood,
                                   const run_params& paced, const plugin_setup& setup);
// webconfigd's /ws: the same device as the plug-in column, N WebSocket clients.
std::vector<run_result> run_websocket(const run_params& flood, const run_params& paced,
                                      const plugin_setup& setup);
// The ws package's broadcast server (ws-anchor/broadcast.js) under `node`.
std::vector<run_result> run_ws_anchor(const run_params& flood, const run_params& paced,
                                      const std::string& node, const std::string& script,
                                      const std::string& dir);

// The device of the plug-in columns: mgrapi-sim and webconfigd with the
// plug-in on setup.root; both stopped by the destructor.
struct device {
    pid_t sim = -1, host = -1;
    int http_port = 0;  // with_http
    int clients = 0;    // logged in (their logouts make stopping slower)
    std::string sock, alarm, host_log;
    device() = default;
    device(const device&) = delete;
    device& operator=(const device&) = delete;
    ~device();
    // Starts both; false with `why` set. with_http: webconfigd also serves
    // HTTP and /ws on a free loopback port.
    bool start(const plugin_setup& setup, bool with_http, std::string& why);
    // Stops webconfigd; its exit status (0: it ended cleanly).
    int stop_host();
};

// A column served by the device: starts it, makes flood.clients +
// flood.stalled clients with `make`, publishes NUL-terminated alarm texts on
// the alarm socket (flood, then paced), stops the device.
using client_maker = std::function<std::unique_ptr<subscriber>(const device&, std::string&)>;
std::vector<run_result> run_device_column(const char* column, bool with_http,
                                          const run_params& flood, const run_params& paced,
                                          const plugin_setup& setup, const client_maker& make);

// Logs the benchmark's user in on a connected client of webconfigd (its
// UNIX socket, or /ws when s.kind is framing::websocket) and subscribes it.
bool login_and_subscribe(subscriber& s, const std::string& password, std::string& error);

// Splits the last flood.stalled subscribers off `subs` and runs `one` for
// the flood run (with them) and, when paced.rate > 0, the paced run.
using one_run_fn = std::function<run_result(
    const run_params& p, const char* mode, std::vector<std::unique_ptr<subscriber>>& subs,
    const std::vector<std::unique_ptr<subscriber>>& stalled)>;
std::vector<run_result> flood_then_paced(const run_params& flood, const run_params& paced,
                                         std::vector<std::unique_ptr<subscriber>> subs,
                                         const one_run_fn& one);

// Logs `count` clients in through `make` with up to 8 threads at a time
// (every login checks a password hash); false with `error` set when one failed.
bool make_clients(int count, const std::function<std::unique_ptr<subscriber>(std::string&)>& make,
                  std::vector<std::unique_ptr<subscriber>>& out, std::string& error);

// One measured run of a started reader pool: publishes through encode/send
// (see publish()), waits for the readers and fills r from them; with a
// serving process (server >= 0) also its CPU and peak RSS, and with
// `stalled` what became of those subscribers and, once they have been cut,
// the server's settled RSS (see run_result). `settle`, when given, runs
// once the readers are done, before the figures are taken, with the number
// of events published. False when `send` failed.
bool measure_run(run_result& r, const run_params& p, reader_pool& pool, const encode_fn& encode,
                 const send_fn& send, pid_t server = -1,
                 const std::vector<std::unique_ptr<subscriber>>* stalled = nullptr,
                 const std::function<void(uint64_t)>& settle = {});

}  // namespace fanout
