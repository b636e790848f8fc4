/* A secret a test hands to the code under test and then looks for in the
 * process's own writable memory. The test keeps it only masked: a clear copy
 * exists while the code under test is given it, so whatever the scan finds
 * afterwards is a copy that code left behind.
 *
 *   kd_test::MaskedSecret pw(12);
 *   {
 *       auto clear = pw.reveal();          // wiped when it goes
 *       login(clear.text(), ...);
 *   }
 *   EXPECT_EQ(pw.find_in_writable_memory(), "");
 */
#ifndef KD_TESTSUPPORT_MASKED_SECRET_H
#define KD_TESTSUPPORT_MASKED_SECRET_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace kd_test
{

class MaskedSecret
{
  public:
    static constexpr unsigned char kMask = 0x5a;

    // A secret of length letters and digits, fresh each run.
    explicit MaskedSecret(size_t length)
    {
        static const char kAlphabet[] =
            "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::random_device device;
        std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
        for (size_t i = 0; i < length; ++i)
            masked_.push_back(static_cast<char>(kAlphabet[pick(device)] ^ kMask));
    }

    // Masks text the caller made (a hash of the secret, say) and wipes it.
    static MaskedSecret taking(char *text)
    {
        MaskedSecret s(0);
        for (size_t i = 0; text[i] != '\0'; ++i)
            s.masked_.push_back(static_cast<char>(static_cast<unsigned char>(text[i]) ^ kMask));
        explicit_bzero(text, std::strlen(text));
        return s;
    }

    // The clear text in a buffer of its own, wiped when it goes.
    class Clear
    {
      public:
        explicit Clear(const std::string &masked) : size_(masked.size())
        {
            for (size_t i = 0; i < size_ && i < sizeof buf_ - 1; ++i)
                buf_[i] = static_cast<char>(static_cast<unsigned char>(masked[i]) ^ kMask);
        }
        ~Clear() { explicit_bzero(buf_, sizeof buf_); }
        Clear(const Clear &) = delete;
        Clear &operator=(const Clear &) = delete;
        const char *text() const { return buf_; }
        char *data() { return buf_; }

      private:
        size_t size_;
        char buf_[160] = {};
    };
    Clear reveal() const { return Clear(masked_); }

    // Reads every writable mapping of this process through /proc/self/mem
    // (so that freed and poisoned memory is read too, and the sanitizers'
    // reserves of several terabytes are left out by size) and returns the
    // line of the first that holds the secret with the copy's address after
    // it, or "" when none does.
    std::string find_in_writable_memory() const
    {
        const size_t n = masked_.size();
        if (n == 0) return "";
        FILE *maps = std::fopen("/proc/self/maps", "r");
        int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        std::string found;
        std::vector<unsigned char> buf(kWindow + n);
        char line[512];
        while (maps != nullptr && mem >= 0 && found.empty() &&
               std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long long from = 0, to = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%llx-%llx %7s", &from, &to, perms) != 3) continue;
            if (perms[0] != 'r' || perms[1] != 'w' || to - from > kLargest) continue;
            if (std::strstr(line, "[vsyscall]") != nullptr) continue;
            // Windows overlap by n - 1 bytes so that a copy across two is seen.
            for (unsigned long long at = from; at < to && found.empty(); at += kWindow) {
                size_t want = static_cast<size_t>(std::min<unsigned long long>(kWindow + n - 1, to - at));
                ssize_t got = pread(mem, buf.data(), want, static_cast<off_t>(at));
                if (got <= 0) continue;
                size_t off = offset_in(buf.data(), static_cast<size_t>(got));
                if (off != kNone) {
                    found = line;
                    while (!found.empty() && found.back() == '\n') found.pop_back();
                    char where[32];
                    std::snprintf(where, sizeof where, " at 0x%llx", at + off);
                    found += where;
                }
            }
        }
        // What was read may hold the secret: the next scan must not find it.
        explicit_bzero(buf.data(), buf.size());
        if (maps != nullptr) std::fclose(maps);
        if (mem >= 0) close(mem);
        return found;
    }

  private:
    static constexpr size_t kWindow = 1 << 20;
    static constexpr unsigned long long kLargest = 1ULL << 30;

    static constexpr size_t kNone = ~size_t{0};

    // Where the secret starts in p, or kNone. Compares unmasked, so that the
    // scan itself never makes a clear copy.
    size_t offset_in(const unsigned char *p, size_t len) const
    {
        const size_t n = masked_.size();
        const auto *m = reinterpret_cast<const unsigned char *>(masked_.data());
        for (size_t i = 0; i + n <= len; ++i) {
            if ((p[i] ^ kMask) != m[0]) continue;
            size_t j = 1;
            while (j < n && (p[i + j] ^ kMask) == m[j]) ++j;
            if (j == n) return i;
        }
        return kNone;
    }

    std::string masked_;
};

} // namespace kd_test

#endif
