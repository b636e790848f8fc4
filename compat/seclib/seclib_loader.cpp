// The calls of seclib.h for the libraries and programs that use them,
// each of which loads libseclib.so, and with it the TLS library, the first
// time one of them is made. Linked at start, the TLS library brought two
// thirds of the relocations every program applied before its main and its
// own set-up, and most programs never use it. Each call here is the
// library's own, found once and then called straight.
//
// A library that cannot be loaded makes every call fail with SL_ERR_INIT
// (the calls that answer a count or a yes/no answer 0): no session, wallet
// or cipher can then exist to be handed to the others.
//
// A call added to seclib.h gets its line below: one missing is found in
// libseclib.so by the linker, which then names it as needed and the TLS
// library is loaded at every start again (the ssl layer's loading test
// shows it for the calls the layer makes).
#define SL_API __attribute__((visibility("hidden")))
#include "compat/seclib/seclib.h"

#include <cstddef>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace kd::sll
{
namespace
{

constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

// The object (library or program) that holds this code, as a handle.
void *holder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&holder), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void *self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return self != nullptr ? self : dlopen(nullptr, RTLD_LAZY);
}

// libseclib.so in each folder of the holder's own search path, in its
// order. A dlopen by bare name searches the caller's path, but the address
// sanitizer's wrapper of dlopen is then the caller, whose path holds none
// of ours.
void *open_on_holders_path()
{
    void *self = holder();
    if (self == nullptr) return nullptr;
    void *found = nullptr;
    Dl_serinfo size{};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> room(size.dls_size / sizeof(std::max_align_t) + 1);
        auto *paths = reinterpret_cast<Dl_serinfo *>(room.data());
        *paths = size;
        if (dlinfo(self, RTLD_DI_SERINFO, paths) == 0)
            for (unsigned i = 0; i < paths->dls_cnt && found == nullptr; ++i)
                found =
                    dlopen((std::string(paths->dls_serpath[i].dls_name) + "/libseclib.so").c_str(),
                           kOpenFlags);
    }
    dlclose(self);
    return found;
}

// Found through the search path of the library or program that holds this
// code: beside it in an installation ($ORIGIN/../lib), its build folder in
// a build tree.
void *library()
{
    static void *const handle = [] {
        void *h = dlopen("libseclib.so", kOpenFlags);
        return h != nullptr ? h : open_on_holders_path();
    }();
    return handle;
}

void *symbol(const char *name)
{
    void *h = library();
    return h == nullptr ? nullptr : dlsym(h, name);
}

} // namespace
} // namespace kd::sll

#define KD_SL_FORWARD(ret, name, params, args, failed)                                             \
    ret name params                                                                                \
    {                                                                                              \
        static const auto real = reinterpret_cast<decltype(&name)>(kd::sll::symbol(#name));        \
        if (real == nullptr) return failed;                                                        \
        return real args;                                                                          \
    }

// Ending what was never made is nothing to do, and loads nothing: every
// program that sets up the security modules ends them on its way out.
#define KD_SL_DESTROY(name, type, arg)                                                             \
    void name(type **arg)                                                                          \
    {                                                                                              \
        if (arg == nullptr || *arg == nullptr) return;                                             \
        static const auto real = reinterpret_cast<decltype(&name)>(kd::sll::symbol(#name));        \
        if (real != nullptr) real(arg);                                                            \
    }

KD_SL_FORWARD(int, sl_initialize, (sl_context * *ctx), (ctx), SL_ERR_INIT)
KD_SL_DESTROY(sl_deinitialize, sl_context, ctx)
KD_SL_FORWARD(int, sl_session_open_wallet,
              (sl_context * ctx, const char *location, int length, const char *password,
               sl_wallet **wallet),
              (ctx, location, length, password, wallet), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_close_wallet, (sl_context * ctx, sl_wallet **wallet), (ctx, wallet),
              SL_ERR_INIT)
KD_SL_FORWARD(int, sl_wallet_dist_name, (const sl_wallet *wallet, char *buf, int size),
              (wallet, buf, size), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_open_wallet,
              (sl_context * ctx, const char *location, int length, const char *password,
               sl_wallet **wallet),
              (ctx, location, length, password, wallet), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_create_empty_wallet, (sl_context * ctx, sl_wallet **wallet), (ctx, wallet),
              SL_ERR_INIT)
KD_SL_FORWARD(int, sl_store_wallet,
              (sl_context * ctx, const sl_wallet *wallet, const char *location, int length,
               const char *password),
              (ctx, wallet, location, length, password), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_store_clear_wallet,
              (sl_context * ctx, const sl_wallet *wallet, const char *location, int length),
              (ctx, wallet, location, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_persona_counts,
              (const sl_wallet *wallet, int *requests, int *certificates, int *trust_points),
              (wallet, requests, certificates, trust_points), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_contains_alias, (const sl_wallet *wallet, const char *alias, int *present),
              (wallet, alias, present), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_set_secret,
              (sl_wallet * wallet, const char *alias, const void *secret, int length),
              (wallet, alias, secret, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_delete_secret, (sl_wallet * wallet, const char *alias), (wallet, alias),
              SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_secret_length, (const sl_wallet *wallet, const char *alias, int *length),
              (wallet, alias, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_secret,
              (const sl_wallet *wallet, const char *alias, void *buf, int size, int *length),
              (wallet, alias, buf, size, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_secret_store_length, (const sl_wallet *wallet, int *count),
              (wallet, count), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_alias_length, (const sl_wallet *wallet, int index, int *length),
              (wallet, index, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_alias, (const sl_wallet *wallet, int index, char *buf, int size),
              (wallet, index, buf, size), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_configure,
              (sl_context * ctx, int role, int auth, sl_wallet *wallet, sl_config **config),
              (ctx, role, auth, wallet, config), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_set_crl_file, (sl_config * config, const char *path), (config, path),
              SL_ERR_INIT)
KD_SL_DESTROY(sl_destroy_config, sl_config, config)
KD_SL_FORWARD(int, sl_create_ctx, (sl_config * config, int fd, sl_session **session),
              (config, fd, session), SL_ERR_INIT)
KD_SL_DESTROY(sl_destroy_ctx, sl_session, session)
KD_SL_FORWARD(int, sl_set_no_wait, (sl_session * session, int on), (session, on), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_handshake, (sl_session * session), (session), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_wants_write, (const sl_session *session), (session), 0)
KD_SL_FORWARD(int, sl_read, (sl_session * session, void *buf, int len, int *count),
              (session, buf, len, count), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_write, (sl_session * session, const void *buf, int len, int *count),
              (session, buf, len, count), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_pending, (const sl_session *session), (session), 0)
KD_SL_FORWARD(int, sl_close, (sl_session * session), (session), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_negotiated_cipher, (const sl_session *session, int *suite),
              (session, suite), SL_ERR_INIT)
KD_SL_FORWARD(const char *, sl_cipher_spec_to_str, (const sl_session *session), (session), nullptr)
KD_SL_FORWARD(int, sl_get_peer_dist_name, (const sl_session *session, char *buf, int size),
              (session, buf, size), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_socket_error, (const sl_session *session), (session), 0)
KD_SL_FORWARD(int, sl_digest,
              (int algorithm, const void *data, int length, unsigned char *out, int *out_length),
              (algorithm, data, length, out, out_length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_random_bytes, (void *buf, int length), (buf, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_encipher,
              (unsigned algorithm, const void *key, int key_length, const void *in, int length,
               void *out, int *out_length),
              (algorithm, key, key_length, in, length, out, out_length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_decipher,
              (unsigned algorithm, const void *key, int key_length, const void *in, int length,
               void *out, int *out_length),
              (algorithm, key, key_length, in, length, out, out_length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_cipher_create,
              (unsigned algorithm, const void *key, int key_length, sl_cipher **cipher),
              (algorithm, key, key_length, cipher), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_cipher_run,
              (sl_cipher * cipher, const void *in, int length, void *out, int *out_length),
              (cipher, in, length, out, out_length), SL_ERR_INIT)
KD_SL_DESTROY(sl_cipher_destroy, sl_cipher, cipher)
KD_SL_FORWARD(int, sl_base64_encode,
              (const void *data, int length, char *out, int size, int *out_length),
              (data, length, out, size, out_length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_base64_decode,
              (const char *text, int length, void *out, int size, int *out_length),
              (text, length, out, size, out_length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_derive_key,
              (int selector, const void *password, int password_length, const void *salt,
               int salt_length, int iterations, void *out, int out_length),
              (selector, password, password_length, salt, salt_length, iterations, out, out_length),
              SL_ERR_INIT)
KD_SL_FORWARD(int, sl_add_cert_request,
              (sl_context * ctx, sl_wallet *wallet, const char *dist_name, int key_bits),
              (ctx, wallet, dist_name, key_bits), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_create_root_certificate,
              (sl_context * ctx, sl_wallet *wallet, long long not_after), (ctx, wallet, not_after),
              SL_ERR_INIT)
KD_SL_FORWARD(int, sl_sign_request,
              (sl_context * ctx, const sl_wallet *issuer, const char *request, int length,
               const char *subject, long long not_after, char *out, int size, int *out_length),
              (ctx, issuer, request, length, subject, not_after, out, size, out_length),
              SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_request_dist_name, (const char *request, int length, char *buf, int size),
              (request, length, buf, size), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_map_string_to_type, (const char *name, int *item), (name, item), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_import_certificate,
              (sl_context * ctx, sl_wallet *wallet, int item, const char *text, int length),
              (ctx, wallet, item, text, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_store_identity,
              (sl_context * ctx, const sl_wallet *wallet, int item, const char *location,
               int length),
              (ctx, wallet, item, location, length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_item_text,
              (const sl_wallet *wallet, int item, int index, char *buf, int size, int *out_length),
              (wallet, item, index, buf, size, out_length), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_get_item_info,
              (const sl_wallet *wallet, int item, int index, sl_item_info *info),
              (wallet, item, index, info), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_verify_certificate,
              (const char *ca, int ca_length, const char *certificate, int length,
               const char *crl_path),
              (ca, ca_length, certificate, length, crl_path), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_certificate_has_key,
              (const sl_wallet *wallet, const char *certificate, int length),
              (wallet, certificate, length), 0)
KD_SL_FORWARD(int, sl_time_to_text, (long long t, char *buf, int size), (t, buf, size), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_create_crl,
              (sl_context * ctx, const sl_wallet *issuer, long long next_update, const char *path),
              (ctx, issuer, next_update, path), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_check_cert_status,
              (sl_context * ctx, const char *path, const char *certificate, int length,
               int *status),
              (ctx, path, certificate, length, status), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_revoke_cert,
              (sl_context * ctx, const sl_wallet *issuer, const char *path, const char *certificate,
               int length, long long next_update),
              (ctx, issuer, path, certificate, length, next_update), SL_ERR_INIT)
KD_SL_FORWARD(int, sl_verify_crl, (const char *ca, int ca_length, const void *data, int length),
              (ca, ca_length, data, length), SL_ERR_INIT)
