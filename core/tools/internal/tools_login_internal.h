// What the login files of the tools module share: the owner of a fetched
// object, the LOGIN body read into its fields, the token file names and the
// constant-time comparison.
#ifndef KD_CORE_TOOLS_LOGIN_INTERNAL_H
#define KD_CORE_TOOLS_LOGIN_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/tools/tools.h instead"
#endif

#include <cstddef>
#include <memory>
#include <string>

#include "core/objects/object_store.h"
#include "core/tools/tools.h"

namespace kd::qtl
{

// An object fetched for the login files, freed on leaving.
struct ObjectDeleter {
    void operator()(qob_object *o) const { qob__free(o); }
};
using Owned = std::unique_ptr<qob_object, ObjectDeleter>;

// The texts of a LOGIN body, each checked to end within its field. The
// password stays in the body: it is read from there where it is used.
struct LoginRequest {
    int kind = 0;
    int component = 0;
    bool logout = false;
    std::string os_user;
    std::string domain;
    std::string name;
    bool has_password = false; // a non-empty password was sent
};

// Reads body (QTL_LOGIN_BODY bytes); false when a text does not end within
// its field (the domain within QTL_LOGIN_UNIX_DOMAIN_LEN for a Unix client).
bool read_login_body(const unsigned char *body, LoginRequest *out);

// Whether the request is of the database media-management module or the
// proxy: preauthorisation only.
inline bool is_database_request(const LoginRequest &r)
{
    return r.component == QTL_COMPONENT_DB_MEDIA || r.component == QTL_COMPONENT_PROXY;
}

// The token file name of (host name, request): "<host>.<os user>.u", for a
// Windows client "<host>.<os user>.<domain>.w", in lower case with
// fold_case; the OS user and domain with "$" written "$$" and "." "$d" so
// that no two pairs share a name. False when
// the name would hold another character than letters, digits, '.', '-',
// '_' and '$', begin with '.', or not fit QTL_TOKEN_NAME_SIZE.
bool token_name(const std::string &host, const LoginRequest &r, bool fold_case, std::string *name);

// Equal bytes, compared without an early end.
bool same_bytes(const char *a, const char *b, size_t n);

// qtl__get_password on a descriptor.
int read_password(int fd, const char *prompt, char *buf, int size);

// The LOGIN exchange with the administrative server's service daemon:
// shared_only uses the shared connection as it is, else a secure one
// (the shared one when it is secure, else a new SSL connection).
int login_exchange(unsigned char *body, bool shared_only, uu_uuid *user, int *err);

} // namespace kd::qtl

#endif
