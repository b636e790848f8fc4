/*
 * Keeps one index stream state per connection, copied from a template that start_index fills from
 * the options, so start_index has to run before the first request.
 */
#include "core/testsupport/service_daemon_index.h"

#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"

#include <cstring>
#include <map>

namespace
{

qix__stream_state blank{};
std::map<cvd_connection *, qix__stream_state> streams;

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
}

int serve_index(cvd_connection *c, int *err)
{
    if (!qix__is_stream_request(cvd__reply_header(c)->message))
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    // Only a connection's first stream request copies the template; later ones carry on with the
    // state already stored.
    auto it = streams.try_emplace(c, blank).first;
    return qix__serve_stream(c, &it->second, err);
}

void end_index(cvd_connection *c)
{
    auto it = streams.find(c);
    if (it == streams.end()) return;
    // The entry must go once its stream is ended: a later connection may get the same pointer as
    // its key and would inherit this state.
    qix__end_stream(&it->second);
    streams.erase(it);
}

} // namespace kd_test
