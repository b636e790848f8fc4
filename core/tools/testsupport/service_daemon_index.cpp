#include "core/tools/testsupport/service_daemon_index.h"

#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace
{

qix__stream_state blank{};
std::map<cvd_connection *, qix__stream_state> streams;
std::string replies;  // the directory of the browse replies the test gives
int browse_count = 0; // browse requests served so far

// Sends the reply the test gave for browse request n: a file "n-M-V" is
// the body of message M of version V, "n-s-CODE" a status of the hex code.
int give_reply(cvd_connection *c, int n, int *err)
{
    std::string prefix = std::to_string(n) + "-", found;
    if (DIR *d = opendir(replies.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found = e->d_name;
        closedir(d);
    }
    if (found.empty()) return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    const char *rest = found.c_str() + prefix.size();
    if (rest[0] == 's')
        return cvd__send_status(c, static_cast<int>(std::strtoul(rest + 2, nullptr, 16)), nullptr,
                                err);
    int message = std::atoi(rest);
    const char *v = std::strchr(rest, '-');
    std::ifstream in(replies + "/" + found, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ns_header h{CVD_MODULE_QIX,
                static_cast<uint8_t>(message),
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                static_cast<uint8_t>(v != nullptr ? std::atoi(v + 1) : 0),
                {}};
    return cvd__write(c, &h, body.data(), err);
}

// "trust-all": a one-machine domain, whose every caller is a trusted host.
int trust_every_peer(cvd_connection *)
{
    return 1;
}

int uuid_text_name(const uu_uuid *uuid, char *name, int *err)
{
    *err = 0;
    uu__to_string(uuid, name);
    return 1;
}

} // namespace

namespace kd_test
{

void start_index(int argc, char **argv)
{
    qix__init();
    cvcf__set_u2n_cb(uuid_text_name, nullptr);
    int err = 0;
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "index-client=", 13) == 0 &&
            uu__from_string(&blank.client, argv[i] + 13, &err))
            blank.has_client = 1;
        else if (std::strncmp(argv[i], "index-replies=", 14) == 0)
            replies = argv[i] + 14;
        else if (std::strcmp(argv[i], "trust-all") == 0)
            blank.trusted = trust_every_peer;
}

int serve_index(cvd_connection *c, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    // Each request, with its first body word (0 without one).
    unsigned word = h->length >= 20 ? (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) : 0;
    std::printf("qix %d %u %u\n", h->message, h->length, word);
    std::fflush(stdout);
    if (!qix__is_stream_request(h->message)) return give_reply(c, ++browse_count, err);
    auto it = streams.try_emplace(c, blank).first;
    return qix__serve_stream(c, &it->second, err);
}

void end_index(cvd_connection *c)
{
    auto it = streams.find(c);
    if (it == streams.end()) return;
    qix__end_stream(&it->second);
    streams.erase(it);
}

} // namespace kd_test
