// Bulk transfer over loopback: the same bytes as 600,000-byte messages
// through the framed network streams, plain and over TLS, beside a raw
// socket copy and a raw OpenSSL TLS copy in the same run. Prints the ratio
// of each framed figure to its raw reference (goal: at least 0.8). The runs
// of the four variants are interleaved in a random order; each framed run is
// set against the run of its reference that started nearest to it, so that
// both met much the same load from the rest of the machine, and the ratio
// printed is the median of those pairs.
//
//   seclib_stream_copy_bench [--bytes=N] [benchmark flags]
//
// N defaults to 1 GiB; a smaller N gives a quick run. Each variant runs 7
// times unless --benchmark_repetitions says otherwise.
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/events/event_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/streams/network_streams.h"

namespace
{

constexpr int kMessage = 600000;
long long total_bytes = 1LL << 30;
std::string pki; // directory of the certificates and wallets
// One transfer: when it started (seconds since the program began) and how
// long it took.
struct Run {
    double start;
    double seconds;
};
// Set during static initialisation, before main runs, so that each recorded start counts from one
// common zero and runs of different variants can be compared by time.
const auto program_start = std::chrono::steady_clock::now();
// The keys are the literal names passed to record. The lookups at the end of main must spell them
// the same way, or the ratio is left out without a message.
std::map<std::string, std::vector<Run>> runs; // by variant

// Rounds up to whole messages, so a run is never asked for less than total_bytes: 1 GiB
// (1,073,741,824 bytes) gives 1,790 messages or 1,074,000,000 bytes, and --bytes=1 still gives one
// message. Senders and receivers both take their end from this number.
long long message_count()
{
    return (total_bytes + kMessage - 1) / kMessage;
}

// A connected loopback pair: {client, server}.
std::pair<int, int> socket_pair(bool nonblocking)
{
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads it
    // back for connect. The connect can finish before accept4 on the same thread because the
    // kernel completes it through the listen queue.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr *>(&a), len);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), len);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    // Set only once connected: a non-blocking connect could return before the connection stands.
    if (nonblocking) {
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    }
    return {c, s};
}

bool make_pki()
{
    char tmpl[] = "/tmp/kdbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    pki = tmpl;
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Makes a self-signed CA, then for a (server) and b (client) a key, a certificate signed by
    // that CA and a wallet. The PEM files serve raw_ctx, the wallets the framed runs. The letter
    // also completes the hexadecimal serial, 0x1a and 0x1b, so a further host name must be a hex
    // digit too.
    std::string cmd = "cd " + pki + " && openssl req -x509 " + key +
                      " -keyout ca.key -out ca.pem -days 30 -subj /CN=bench-ca && "
                      "for h in a b; do openssl req " +
                      key +
                      " -keyout $h.key -out $h.csr -subj /CN=host-$h && "
                      "openssl x509 -req -in $h.csr -CA ca.pem -CAkey ca.key -set_serial 0x1$h "
                      "-days 30 -out $h.pem && "
                      "mkdir -m 700 wallet-$h && openssl pkcs12 -export -in $h.pem -inkey $h.key "
                      "-certfile ca.pem "
                      "-passout pass: -out wallet-$h/wallet.auto; done >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void record(const std::string &name, std::chrono::steady_clock::time_point start)
{
    auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t - program_start).count();
    };
    // The end is taken here, so a caller joins its reader first; otherwise bytes still under way
    // would not be timed.
    runs[name].push_back({since(start), since(std::chrono::steady_clock::now()) - since(start)});
}


void report(benchmark::State &state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * message_count() * kMessage);
}

// The raw references.
void raw_receive(int sock)
{
    std::vector<char> buf(kMessage);
    // The sender keeps the socket open until this thread is joined, so the end is found by
    // counting bytes, not by end of stream. One recv may return part of a message or pieces of
    // two.
    long long left = message_count() * kMessage;
    while (left > 0) {
        ssize_t n = recv(sock, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        left -= n;
    }
}

void BM_RawSocket(benchmark::State &state)
{
    std::vector<char> data(kMessage, 'r');
    for (auto _ : state) {
        auto [c, s] = socket_pair(false);
        auto start = std::chrono::steady_clock::now();
        std::thread reader(raw_receive, s);
        for (long long m = 0; m < message_count(); ++m)
            for (size_t off = 0; off < data.size();)
                off += static_cast<size_t>(send(c, data.data() + off, data.size() - off, 0));
        reader.join();
        record("raw socket", start);
        close(c);
        close(s);
    }
    report(state);
}

SSL_CTX *raw_ctx(bool server)
{
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    std::string h = server ? "a" : "b";
    SSL_CTX_use_certificate_file(ctx, (pki + "/" + h + ".pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (pki + "/" + h + ".key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (pki + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

void BM_RawOpensslTls(benchmark::State &state)
{
    std::vector<char> data(kMessage, 't');
    for (auto _ : state) {
        auto [c, s] = socket_pair(false);
        SSL_CTX *sctx = raw_ctx(true), *cctx = raw_ctx(false);
        SSL *server = SSL_new(sctx), *client = SSL_new(cctx);
        SSL_set_fd(server, s);
        SSL_set_fd(client, c);
        // The sockets block, so SSL_accept and SSL_connect each wait for the other's messages and
        // must run in two threads. The clock starts after both have returned, which keeps the
        // handshake out of the figure.
        std::thread accepting([server] { SSL_accept(server); });
        if (SSL_connect(client) != 1) state.SkipWithError("raw TLS handshake failed");
        accepting.join();
        auto start = std::chrono::steady_clock::now();
        std::thread reader([server] {
            std::vector<char> buf(kMessage);
            long long left = message_count() * kMessage;
            while (left > 0) {
                int n = SSL_read(server, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                left -= n;
            }
        });
        for (long long m = 0; m < message_count(); ++m)
            for (int off = 0; off < kMessage;)
                off += SSL_write(client, data.data() + off, kMessage - off);
        reader.join();
        record("raw OpenSSL TLS", start);
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
        close(c);
        close(s);
    }
    report(state);
}

// The framed streams: each side runs its own event loop in its own thread.
struct Reader {
    ns_rcxt r{};
    ns_header header{};
    std::vector<unsigned char> body = std::vector<unsigned char>(kMessage);
    long long messages = 0;
    bool failed = false;
};

void on_read(int, int, void *data, int *)
{
    // Callback handed to ns__init_rcxt, with the Reader as its data. A complete message is counted
    // and the context refreshed to take the next one; any other state sets failed, which ends the
    // loop in framed_receive.
    auto *rd = static_cast<Reader *>(data);
    if (rd->r.state == NS_STATE_COMPLETE) {
        ++rd->messages;
        ns__refresh_rcxt(&rd->r);
    } else {
        rd->failed = true;
    }
}

// Nothing to do here: framed learns of completion by looking at w.state after ns__write and after
// each ev__wait.
void on_write(int, int, void *, int *) {}

int handshake_flags(bool tls, bool server)
{
    return tls ? (ZN_HS_WALLET | (server ? ZN_HS_SERVER : 0)) : -1;
}

void framed_receive(int sock, bool tls, bool *ok)
{
    ns__init();
    int err = 0;
    ns_xcxt x{};
    ns__init_xcxt(&x, nullptr, nullptr, sock, &err);
    // The wallet location is set before the handshake that asks for it with ZN_HS_WALLET. A failed
    // handshake clears *ok, so the wait loop is skipped but the clean-up still runs.
    if (tls) {
        zn__set_identity_wallet_loc((pki + "/wallet-a").c_str(), &err);
        *ok = zn__ssl_handshake(x.ssl, handshake_flags(true, true), &err) != 0;
    }
    Reader rd;
    ns__init_rcxt(&rd.r, &x, &rd.header, rd.body.data(), kMessage, on_read, &rd);
    ev__add(EV_SOCK_READ, sock, &rd.r, ns__read_func, "bench read", &err);
    while (*ok && rd.messages < message_count() && !rd.failed)
        ev__wait(&err);
    // The registration was given the address of rd.r, so it is removed before rd goes out of
    // scope. The socket itself is closed by framed.
    ev__delete(EV_SOCK_READ, sock, &rd.r, &err);
    ns__term_xcxt(&x);
    ns__term();
}

void framed(benchmark::State &state, bool tls)
{
    // The body is shorter by NS_HEADER_SIZE, so that header and body together make kMessage bytes,
    // like one message of the raw variants.
    std::vector<unsigned char> data(kMessage - NS_HEADER_SIZE, 'f');
    ns__init();
    for (auto _ : state) {
        auto [c, s] = socket_pair(true);
        int err = 0;
        ns_xcxt x{};
        ns__init_xcxt(&x, nullptr, nullptr, c, &err);
        bool ok = true;
        std::thread reader(framed_receive, s, tls, &ok);
        if (tls) {
            zn__set_identity_wallet_loc((pki + "/wallet-b").c_str(), &err);
            if (!zn__ssl_handshake(x.ssl, handshake_flags(true, false), &err)) ok = false;
        }
        auto start = std::chrono::steady_clock::now();
        ns_header h{200, 1, 0, kMessage, 0, {}};
        ns_wcxt w{};
        for (long long m = 0; ok && m < message_count(); ++m) {
            ns__init_wcxt(&w, &x, c, &h, data.data(), on_write, nullptr);
            ns__write(&w);
            // ns__write may finish at once or leave the rest to the event loop; then ev__wait is
            // repeated until the state changes. Any end other than NS_STATE_COMPLETE stops the
            // sending.
            while (w.state == NS_STATE_WRITE_WAITING)
                ev__wait(&err);
            if (w.state != NS_STATE_COMPLETE) ok = false;
        }
        reader.join();
        record(tls ? "framed TLS" : "framed plain", start);
        if (!ok) state.SkipWithError("framed transfer failed");
        ns__term_xcxt(&x);
        close(c);
        close(s);
    }
    ns__term();
    report(state);
}

void BM_FramedPlain(benchmark::State &state)
{
    framed(state, false);
}

void BM_FramedTls(benchmark::State &state)
{
    framed(state, true);
}

} // namespace

// One iteration per repetition makes each repetition one transfer and one entry in runs. Real time
// is used because much of the work happens in the reader thread. The library's own times also
// include socket set-up and handshakes, which the entries in runs leave out.
BENCHMARK(BM_RawSocket)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramedPlain)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpensslTls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramedTls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    char repetitions[] = "--benchmark_repetitions=7";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args{argv[0], repetitions, interleaving};
    for (int i = 1; i < argc; ++i) {
        // This option is kept back from the benchmark library, which does not know it. For example
        // --bytes=6000000 gives 10 messages per run.
        if (std::strncmp(argv[i], "--bytes=", 8) == 0)
            total_bytes = std::atoll(argv[i] + 8);
        else
            args.push_back(argv[i]); // later flags win over the defaults above
    }
    int n = static_cast<int>(args.size());
    if (!make_pki()) {
        std::fprintf(stderr, "cannot make test certificates with the openssl command\n");
        return 1;
    }
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string rm = "rm -rf '" + pki + "'";
    if (std::system(rm.c_str()) != 0) {
    }
    auto ratio = [](const char *framed, const char *raw) {
        // With a benchmark filter one side of a pair may not have run; then no line is printed.
        // Past this check runs[raw] has at least one entry, so nearest is set below.
        if (!runs.count(framed) || !runs.count(raw)) return;
        std::vector<double> ratios;
        for (const Run &f : runs[framed]) {
            const Run *nearest = nullptr;
            // Picks the raw run with the closest start: for a framed run at 10 s and raw runs at
            // 2, 9 and 14 s the distances are 8, 1 and 4, so the one at 9 s is taken. On a tie the
            // earlier entry stays, and one raw run can serve several framed ones.
            for (const Run &r : runs[raw])
                if (nearest == nullptr ||
                    std::abs(r.start - f.start) < std::abs(nearest->start - f.start))
                    nearest = &r;
            // Both sides stand for the same number of bytes, so raw time over framed time is the
            // framed speed relative to raw: 0.8 s against 1.0 s gives 0.80.
            if (f.seconds > 0) ratios.push_back(nearest->seconds / f.seconds);
        }
        if (ratios.empty()) return;
        std::printf("%-14s %.2fx of %s (median of %zu pairs of neighbouring runs, %lld "
                    "messages of %d bytes)\n",
                    framed, kd_test::median(ratios), raw, ratios.size(), message_count(), kMessage);
    };
    ratio("framed plain", "raw socket");
    ratio("framed TLS", "raw OpenSSL TLS");
    kd_test::print_load_average();
    return 0;
}
