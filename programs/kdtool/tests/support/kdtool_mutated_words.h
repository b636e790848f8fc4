// Mutated command lines for the tests that type them into kdtool. Words:
// one of the seed lines with one to three of its words (never the command) changed
// by a character of the alphabet put in, a character taken out, a run of up
// to longest 'x's put in, or the word emptied; a word equal to kept stays
// as it is. The draws from the generator are fixed, so that a seed gives
// the same lines every run.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_MUTATED_WORDS_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_MUTATED_WORDS_H

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kd_test
{

inline std::vector<std::string> mutated_words(std::mt19937 &rng,
                                              const std::vector<std::vector<std::string>> &seeds,
                                              std::string_view alphabet, unsigned longest,
                                              std::string_view kept = {})
{
    std::vector<std::string> words = seeds[rng() % seeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
        std::string &w = words[1 + rng() % (words.size() - 1)];
        if (!kept.empty() && w == kept) continue;
        const size_t at = w.empty() ? 0 : rng() % (w.size() + 1);
        switch (rng() % 4) {
        case 0:
            w.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
        case 1:
            if (at < w.size()) w.erase(at, 1);
            break;
        case 2:
            w.insert(at, std::string(rng() % longest, 'x'));
            break;
        default:
            w.clear();
            break;
        }
    }
    return words;
}

// The line with one to four characters changed: one of the alphabet put in
// or one taken out, each at a place drawn from the generator.
inline std::string mutated_line(std::mt19937 &rng, std::string line, std::string_view alphabet)
{
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) {
        const size_t at = rng() % (line.size() + 1);
        if (rng() % 2 == 0)
            line.insert(at, 1, alphabet[rng() % alphabet.size()]);
        else if (at < line.size())
            line.erase(at, 1);
    }
    return line;
}

// The words as one line of kdtool's input, each quoted, so that emptied and
// blank-holding words stay words.
inline std::string quoted_line(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &w : words) {
        std::string q;
        for (char c : w)
            q += c == '"' || c == '&' ? std::string("&") + c : std::string(1, c);
        line += (line.empty() ? "" : " ") + std::string("\"") + q + "\"";
    }
    return line;
}

} // namespace kd_test

#endif
