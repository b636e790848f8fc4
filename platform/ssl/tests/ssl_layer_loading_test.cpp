// The TLS library is loaded by the first call that needs it, not at a
// program's start: it brought two thirds of the relocations every start
// applied, and most programs that set the layer up never make a TLS
// connection.
#include "compat/seclib/seclib.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <link.h>
#include <string>

namespace
{

// The libraries of the TLS stack mapped in this process, in a fixed order,
// or "-" when none is.
std::string tls_objects_mapped()
{
    static const char *const names[] = {"libseclib.so", "libssl.so", "libcrypto.so"};
    bool mapped[3] = {};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            const char *base = std::strrchr(info->dlpi_name, '/');
            base = base == nullptr ? info->dlpi_name : base + 1;
            for (int i = 0; i < 3; ++i)
                if (std::strncmp(base, names[i], std::strlen(names[i])) == 0)
                    static_cast<bool *>(data)[i] = true;
            return 0;
        },
        mapped);
    std::string out;
    for (int i = 0; i < 3; ++i)
        if (mapped[i]) out += std::string(out.empty() ? "" : " ") + names[i];
    return out.empty() ? "-" : out;
}

// A fresh process: what is mapped at its start, once the layer has been
// set up and ended as every program does on its way out, and after the
// first digest.
KD_TEST_HELPER(tls_library_stages)
{
    std::printf("start: %s\n", tls_objects_mapped().c_str());
    if (zn__init() <= 0) return 2;
    zn__term();
    std::printf("layer set up and ended: %s\n", tls_objects_mapped().c_str());
    if (zn__init() <= 0) return 2;
    unsigned char digest[SL_DIGEST_MAX_SIZE];
    int n = 0;
    int rc = sl_digest(SL_DIGEST_SHA1, "abc", 3, digest, &n);
    std::printf("digest: %d", rc);
    for (int i = 0; i < n; ++i)
        std::printf("%s%02x", i == 0 ? " " : "", digest[i]);
    std::printf("\nfirst use: %s\n", tls_objects_mapped().c_str());
    zn__term();
    return 0;
}

TEST(SslLayerLoading, TheTlsLibraryIsLoadedByItsFirstUse)
{
    kd_test::HelperResult r = kd_test::run_helper("tls_library_stages");
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.status << ": " << r.output;
    EXPECT_EQ(r.output, "start: -\n"
                        "layer set up and ended: -\n"
                        "digest: 0 a9993e364706816aba3e25717850c26c9cd0d89d\n"
                        "first use: libseclib.so libssl.so libcrypto.so\n");
}

} // namespace
