// Interactive kdt sessions, the commands read from a pipe and from nested
// command files: the interpreter without a drive, the tape commands on the
// virtual tape, the buffers and dumps, the displays and the header
// inspection of a block read back from the tape.
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include <cstdio>
#include <sys/stat.h>
#include <map>
#include <string>
#include <vector>

namespace
{

using kd_test::Kdt;

// The text between the line "kdt: unknown command: <from>" and the line of
// <to> (the session marks its steps with unknown words).
std::string between(const std::string &out, const std::string &from, const std::string &to)
{
    // An unknown word costs the session nothing but this one error line, so m0, m1 and the like
    // serve as marks in the output. The newline in the pattern keeps m1 from matching a longer
    // word such as m10.
    const std::string a = "kdt: unknown command: " + from + "\n",
                      b = "kdt: unknown command: " + to + "\n";
    // An empty from means the beginning of the output, which lets a test take what comes before
    // its first mark, the opening lines included.
    const size_t i = from.empty() ? 0 : out.find(a);
    // A missing mark yields a text such as "<no m1>" instead of an exception, so the comparison
    // that fails afterwards names the step the session did not reach.
    if (i == std::string::npos) return "<no " + from + ">";
    const size_t start = from.empty() ? 0 : i + a.size();
    // The search begins behind the first mark, so j is never smaller than start and the length
    // below cannot wrap around.
    const size_t j = out.find(b, start);
    if (j == std::string::npos) return "<no " + to + ">";
    // The prompt is printed before the error line of the closing mark, so the result ends with
    // "kdt> ". Expected texts must count that last prompt as well.
    return out.substr(start, j - start);
}

TEST_F(Kdt, TheInterpreterWithoutADrive)
{
    start();
    // Two command files, so that b is read while a is still being worked on. Both hold plain df
    // lines, whose replies show the display format at that moment: 0 in a, then 16 once b has set
    // it.
    const std::string a = work.path() + "/a.cmd", b = work.path() + "/b.cmd";
    // The last line, b 3, has no newline at its end; the expected output holds neither an echo nor
    // a reply for it.
    kd_test::write_file(a, "df\n<" + b + "\nb 3");
    kd_test::write_file(b, "df 16\n# comment\ndf\n");
    // Lines from the pipe are not echoed, while lines from a command file are. The 300 x's exceed
    // the limit for a line, and the 70 w's fit in a line but exceed the limit for one word.
    const Run r = kdt({}, "st\nr\nfrob\n\n   \n# comment\n\t# more\n<\n<" + a +
                              "\ndf 10\ndb pc pe\ndb\ndb x\n" + std::string(300, 'x') + "\na " +
                              std::string(70, 'w') + "\nq\n");
    // The unknown command's error word stands through the lines that do
    // nothing and the refusals.
    EXPECT_EQ(r.status, 1) << r.output;
    // A prompt with nothing behind it stands for a line that did nothing or succeeded silently.
    // The five prompts before "pathname missing" are the empty line, the blank line, the two
    // comments and the bare "<"; the three before "current db modes" are df 10, db pc pe and db
    // itself.
    const std::string expected = "KDN interactive test program\n"
                                 "kdt> no drive or handler open\n"
                                 "kdt> no drive open\n"
                                 "kdt> kdt: unknown command: frob\n"
                                 "kdt> kdt> kdt> kdt> kdt> pathname missing\n"
                                 "kdt> df\n"
                                 "display format: 0, display offset: 0\n"
                                 "<" +
                                 b +
                                 "\n"
                                 "df 16\n"
                                 "# comment\n"
                                 "df\n"
                                 "display format: 16, display offset: 0\n"
                                 "kdt> kdt> kdt> current db modes: (preset) calls errors\n"
                                 "kdt> unrecognized db mode: \"x\"\n"
                                 "kdt> line too long\n"
                                 "kdt> word too long\n"
                                 "kdt> ";
    // The whole output is compared, so a prompt too many or too few fails the test too.
    EXPECT_EQ(r.output, expected);
}

TEST_F(Kdt, TapeCommandsOnTheVirtualTape)
{
    start();
    // The tape then holds, counted in blocks: 0 the 65536 bytes of 0x41, 1 a filemark, 2 the 1000
    // bytes of 0x42, 3 and 4 two filemarks. The positions expected below follow from this layout,
    // so a change to the writes changes them all.
    const Run r = kdt({"-t", "vdrive1"}, "a 65536\nfi 0x41\nw\neof 1\na 1000\nfi 0x42\nw 2\neof 2\n"
                                         "rew\nfsf x\nrp\nm0\n"
                                         "fsf\nrp\nm1\n"
                                         "b 1\nr\nd 0 15\nm2\n"
                                         "rew\nfsf 2\nrp\nm3\n"
                                         "eom\nnbsf 2\nrp\nm4\n"
                                         "asf 1\nrp\nm5\n"
                                         "sp 0x2\nrp\nm6\n"
                                         "sp abc\nm7\n"
                                         "sp 0123456789abcdef0123\nm8\n"
                                         "sp 0123456789abcdef01234\nsp xyz\nm9\n"
                                         "q\n");
    const std::string bot = between(r.output, "", "m0"), fm1 = between(r.output, "m0", "m1"),
                      fm2 = between(r.output, "m2", "m3");
    EXPECT_NE(bot.find("bad count\n"), std::string::npos) << bot;
    // fsf x moved nothing: the position is still the beginning.
    ASSERT_NE(bot.find("returned pos:\n"), std::string::npos) << r.output;
    // Cut from the reply of rp onward, because the prompts and errors of the commands before it
    // differ from step to step.
    const std::string bot_pos = bot.substr(bot.find("returned pos:\n"));
    EXPECT_EQ(bot_pos.find("fsf"), std::string::npos);
    // p1 is the position after one filemark, block 2, and p2 the one after two, block 4. Later
    // steps that arrive by another way are compared with these two, so the test needs no knowledge
    // of how a position is printed.
    const std::string p1 = fm1.substr(fm1.find("returned pos:\n")),
                      p2 = fm2.substr(fm2.find("returned pos:\n"));
    // Both texts are cut at the next prompt, which leaves the position reports alone to be
    // compared.
    EXPECT_NE(bot_pos.substr(0, bot_pos.find("kdt> ")), p1.substr(0, p1.find("kdt> ")));
    EXPECT_NE(p1, p2);
    // The 1000-byte block into the 65536-byte buffer.
    std::string read = between(r.output, "m1", "m2");
    // The address of the buffer differs between runs, so it is cut out between " at " and "
    // (65536". The 4 is the length of " at ", which stays, and this is why the expected line has
    // two spaces there.
    const size_t at = read.find(" at "), end = read.find(" (65536");
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << read;
    read.erase(at + 4, end - at - 4);
    EXPECT_EQ(read, "kdt> kdt> actual count = 1000\n"
                    "kdt> buf #1 at  (65536 bytes allocated, 1000 bytes valid):\n"
                    "0x0000:  4242 4242 4242 4242  4242 4242 4242 4242  BBBBBBBBBBBBBBBB\n"
                    "kdt> ");
    // Back two filemarks and forward one ends after the second; asf
    // rewinds before it spaces; a locate to block 2 is the first
    // filemark's far side.
    const std::string m4 = between(r.output, "m3", "m4"), m5 = between(r.output, "m4", "m5"),
                      m6 = between(r.output, "m5", "m6");
    // From the end, block 5, going back over filemarks 4 and 3 leads to block 3, and forward over
    // 3 again to block 4, which is p2.
    EXPECT_EQ(m4.substr(m4.find("returned pos:\n")), p2);
    EXPECT_EQ(m5.substr(m5.find("returned pos:\n")), p1);
    EXPECT_EQ(m6.substr(m6.find("returned pos:\n")), p1);
    // Three hex digits take two bytes, the 2 of the warning. The 20 digits of the next sp make ten
    // bytes and bring no warning; with 21 digits the argument is refused as too long.
    EXPECT_NE(
        between(r.output, "m6", "m7").find("warning: len of pos string -- 2 -- looks fishy.\n"),
        std::string::npos)
        << r.output;
    EXPECT_EQ(between(r.output, "m7", "m8").find("warning"), std::string::npos) << r.output;
    EXPECT_EQ(between(r.output, "m8", "m9"),
              "kdt> position argument too long\nkdt> bad char in position\nkdt> ");
}

TEST_F(Kdt, DisplaysOfTheDrive)
{
    start();
    // rci and rco read on from the input after their own line: the 96 and the 2 answer the "Count:
    // " question, and "1 2 3" is the data for rco. Taking one of these lines away would make the
    // next command the answer.
    const Run r = kdt({"-t", "vdrive1"}, "info\nm0\npi\nm1\nm nl\nsp abc\ner\ner\nm2\n"
                                         "rci 18 0 0 0 96 0\n96\nm3\n"
                                         "rc 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
                                         "rc 0x100\nrc x\nrco 10 0 0 0 2 0\n2\n1 2 3\nm4\n"
                                         "m\nm q\nm D 1s t nt\nm\nm5\nq\n");
    const std::string info = between(r.output, "", "m0");
    // Fragments are sought instead of the whole text, since the device name and the query
    // frequency are left open here.
    for (const char *line :
         {"Driver info: driver ver=10.4, kd ver=10.4, info version=13\n",
          "   devtype=99 (canned), devname='", ", rewind_on_close=0\n", "   media_8200=0\n",
          "   use_asyncio=0\n", "   [blksize variable]\n", "   query frequency: ",
          "Device state:\n   online=1, bot=1, partition=0\n", "\n(No new error info logged.)\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    const std::string pi = between(r.output, "m0", "m1");
    EXPECT_NE(pi.find("devname: canned  vendor: [none]  productid: canned\ndevtype: 99\n"),
              std::string::npos)
        << pi;
    EXPECT_NE(pi.find("opt_density: 0\nuse_asyncio: 0\n"), std::string::npos) << pi;
    // With logging off a failure still keeps its entry for er, once.
    const std::string er = between(r.output, "m1", "m2");
    // The failing operation is the sp abc just before. The first er shows its entry and uses it
    // up, so the second er has nothing new to report.
    EXPECT_NE(er.find("exec, op=0xf: "), std::string::npos) << r.output;
    EXPECT_NE(er.find("\nLast error logged:\n"), std::string::npos) << er;
    EXPECT_NE(er.find("\n(No new error info logged.)\n"), std::string::npos) << er;
    const std::string inquiry = between(r.output, "m2", "m3");
    // No prompt stands between "Count: " and the data, because the count came from the pipe and is
    // not echoed.
    EXPECT_NE(inquiry.find("Count: returned data:\n0x0000:  "), std::string::npos) << inquiry;
    EXPECT_NE(inquiry.find("Tervane"), std::string::npos) << inquiry;
    // Each refusal is one past its limit: 17 bytes where 16 fit, 0x100 where a byte ends at 0xff,
    // and three data items for a count of 2.
    EXPECT_EQ(between(r.output, "m3", "m4"),
              "kdt> too many cdb bytes (at most 16)\n"
              "kdt> cdb byte value too large\n"
              "kdt> cdb bytes must be numeric, x isn't\n"
              "kdt> Count: Data (one byte per arg): too many data items (at most 2)\n"
              "kdt> ");
    const std::string modes = between(r.output, "m4", "m5");
    EXPECT_NE(modes.find("8500-mode, display off, data for pk/qf random, timing off, validate on, "
                         "swap off, compress off, uncompress off, rw_on_close off, uncooked cks "),
              std::string::npos)
        << modes;
    EXPECT_NE(modes.find("unknown mode option: \"q\"\n"), std::string::npos) << modes;
    // The second m must show the fill data changed from random to ones, with timing still off
    // because nt follows t in the same command.
    EXPECT_NE(modes.find("data for pk/qf ones, timing off"), std::string::npos) << modes;
}

// A header of the archive format: name, typeflag and its checksum (off by
// the given amount).
std::string header(const std::string &name, char typeflag, int checksum_error = 0)
{
    // The block starts as zeros, so each text field put into it is ended by the zero byte behind
    // it.
    std::string h(512, '\0');
    // As many characters are replaced as are put in, which keeps the block at 512 bytes.
    auto put = [&](int at, const std::string &t) { h.replace(at, t.size(), t); };
    put(0, name);
    put(100, "0000644");
    // The numbers are octal text: 1750 is 1000, 144 is 100, 12 is 10 and 14000000000 is
    // 1610612736, the decimal values that the dthf display is expected to show.
    put(108, "0001750");
    put(116, "0000144");
    put(124, "00000000012");
    put(136, "14000000000");
    h[156] = typeflag;
    put(257, "ustar");
    // The tar format takes the sum with the checksum field itself counted as eight spaces, so they
    // must be in place before the loop and the digits must come after it.
    put(148, "        ");
    unsigned sum = 0;
    // The bytes are added as unsigned values, so one above 0x7f would not lower the sum where char
    // is signed.
    for (unsigned char c : h)
        sum += c;
    char field[8];
    // Six octal digits are enough, as 512 bytes of 0xff add up to 130560, or 377000 in octal.
    std::snprintf(field, sizeof field, "%06o", sum + checksum_error);
    // Six digits, a zero byte and a space replace the eight spaces exactly. The zero byte is built
    // by count because a literal would end at it.
    put(148, std::string(field, 6) + std::string(1, '\0') + " ");
    return h;
}

// fi lines that put bytes at offset of the current buffer.
std::string fill_lines(const std::string &bytes, int offset)
{
    std::string lines;
    // Zero bytes are skipped to keep the session short, so the target range of the buffer must
    // still be zero. The first byte of "dir/file.txt" at offset 0 becomes "fi 0 100".
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != '\0')
            lines += "fi " + std::to_string(offset + static_cast<int>(i)) + " " +
                     std::to_string(static_cast<unsigned char>(bytes[i])) + "\n";
    return lines;
}

TEST_F(Kdt, BuffersDumpsAndHeaders)
{
    start();
    // The plain d shows 128 bytes, eight lines of which the middle six are folded into one. With a
    // display offset of 512, d 512 543 shows 32 bytes under the addresses 0x0000 and 0x0010.
    std::string input = "b\na 4096\nd\nm0\ndf 16 512\nd 512 543\ndf 10 0\ndf\nm1\n";
    // One buffer exists already, so fourteen of these succeed, up to #15, and the last is refused.
    for (int i = 0; i < 15; ++i)
        input += "a 16\n";
    // Freeing 15, the buffer allocated last, leaves no current buffer, which the bare r then
    // reports.
    input += "m2\nf 15\nr\nf 15\nf 99\nf\nb 20\nb 3\nb\nm3\n";
    // A block holding a file header and, 512 bytes on, one whose checksum
    // is one off, written and read back.
    input += "df 16 0\nb 1\n" + fill_lines(header("dir/file.txt", '0'), 0) +
             fill_lines(header("bad.txt", '0', 1), 512) +
             "w 1\nrew\nr 1\nm4\ndth\ndth 512\ndth 100\ndthf 512\ndthf 4000\ndvl\nm5\n"
             "rew\nfth 10 512\nm6\nq\n";
    const Run r = kdt({"-t", "vdrive1"}, input);
    const std::string d = between(r.output, "", "m0");
    EXPECT_NE(d.find("kdt> no buffers allocated\nkdt> buf #1 allocated, len=4096\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find(" (4096 bytes allocated, 0 bytes valid):\n"
                     "0x0000:  0000 0000 0000 0000  0000 0000 0000 0000  ................\n"
                     "           ... (6 copies of preceding line) ...\n"
                     "0x0070:  0000 0000 0000 0000  0000 0000 0000 0000  ................\n"),
              std::string::npos)
        << d;
    const std::string offset = between(r.output, "m0", "m1");
    EXPECT_NE(offset.find("0x0000:  0000"), std::string::npos) << offset;
    EXPECT_NE(offset.find("0x0010:  0000"), std::string::npos) << offset;
    EXPECT_NE(offset.find("display format: 10, display offset: 0\n"), std::string::npos) << offset;
    const std::string many = between(r.output, "m1", "m2");
    EXPECT_NE(many.find("buf #15 allocated, len=16\nkdt> too many buf's allocated\n"),
              std::string::npos)
        << many;
    const std::string freed = between(r.output, "m2", "m3");
    EXPECT_EQ(freed.substr(0, freed.find("kdt> buf 1 at")),
              "kdt> kdt> no current buffer -- buffer number required\n"
              "kdt> buffer already free\n"
              "kdt> bad buffer number\n"
              "kdt> buffer number missing\n"
              "kdt> bad buffer number\n"
              "kdt> ")
        << freed;
    EXPECT_NE(freed.find("current buffer is 3\n"), std::string::npos) << freed;
    const std::string headers = between(r.output, "m4", "m5");
    EXPECT_NE(headers.find("Offset  blkno  Flag          Name\n"
                           "------  -----  ------------- "
                           "-------------------------------------------------------\n"
                           "     0   0000  LF_NORMAL     dir/file.txt\nkdt> "),
              std::string::npos)
        << headers;
    // The three refusals and the forced display belong to dth 512, dth 100, dthf 512 and dthf
    // 4000. Forcing passes over the checksum but not over the end of the data: a header at 4000
    // would reach to 4512, beyond 4096.
    EXPECT_NE(headers.find("kdt> doesn't look like a tar header; use 'dthf' to force\n"
                           "kdt> offset is not a multiple of 512; use 'dthf' to force\n"
                           "kdt>     name:      bad.txt\n"
                           "    mode:      0644\n"
                           "    uid:       1000\n"
                           "    gid:       100\n"
                           "    size:      10\n"
                           "    mtime      1610612736 ("),
              std::string::npos)
        << headers;
    EXPECT_NE(headers.find("    linkflag:  LF_NORMAL\nkdt> offset beyond the valid data of the "
                           "buffer\nkdt> doesn't look like a volume label\n"),
              std::string::npos)
        << headers;
    // The rew before fth is needed because r 1 has left the tape behind the block that holds the
    // header.
    EXPECT_NE(between(r.output, "m5", "m6")
                  .find("tar header found at relative block 1, offset "
                        "0:\n    name:      dir/file.txt\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("DISAGREE"), std::string::npos) << r.output;
}

// The library's changer as the handler: the commands that need a drive
// refuse, the description entry is the robot table's with its element
// status translations.
TEST_F(Kdt, TheLibraryHandler)
{
    // The library's row: type 7 and one exception translation.
    kd_test::write_file(root + "/device/kd_robots",
                        "version 10\n\"vl\" \"Tervane\" \"VL-1\" 7" + zeros(27) + " 3 1 5\n");
    start();
    // No -t is given, so the session has a handler and no drive. The first ch closes the handler
    // and the second finds none.
    const Run r = kdt({}, "oh vlib\nm c\npi\nch\nch\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("kdt> device 0x0 -- geometry:\n"
                            "     1 mte: 0\n"
                            "     4 se : 4096 - 4099\n"
                            "     2 iee: 1024 - 1025\n"
                            "     2 dte: 512 - 513\n"
                            "moves: from\\to: mte  se iee dte\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("kdt> no drive open\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("devname: vl  vendor: Tervane  productid: VL-1\ndt: 7\n"),
              std::string::npos)
        << r.output;
    size_t lines = 0;
    for (size_t at = r.output.find("elstat["); at != std::string::npos;
         at = r.output.find("elstat[", at + 1))
        ++lines;
    // The index is printed in hex, so the entries 0 to 2f are 48 lines.
    EXPECT_EQ(lines, 48u) << r.output;
    EXPECT_NE(r.output.find("elstat[0]: 0x03 -- "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("elstat[2f]: 0x00 -- [n/a]\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("kdt> no handler open\n"), std::string::npos) << r.output;
}

// The debug controls on the open drive, then with nothing open.
TEST_F(Kdt, DebugControls)
{
    start();
    const std::string file = work.path() + "/debug.out";
    // dbo is tried without a name, with one, and again while the file is open. After c has closed
    // the drive, the last dbo has neither drive nor handler to work on.
    const Run r =
        kdt({"-t", "vdrive1"}, "sdbm\ndbc\ndbo\ndbo " + file + "\ndbo " + file +
                                   "\ndb c e\ndb\ndbc\ndb\ndbc\nc\ndbo " + file + "\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // A search backwards from position 0 can match there alone, so this tests how the output
    // begins.
    EXPECT_EQ(r.output.rfind("KDN interactive test program\n"
                             "kdt> int qrg required\n"
                             "kdt> no db file open\n"
                             "kdt> pathname missing\n"
                             "kdt> (warning: no db modes set yet)\n"
                             "kdt> debug file already open; close first\n",
                             0),
              0u)
        << r.output;
    // The modes reach the drive (its trace shows it), dbc turns them off
    // and closes the file.
    const size_t on = r.output.find("current db modes: calls errors\n");
    // The test must stop here if the line is missing, since substr would throw on npos.
    ASSERT_NE(on, std::string::npos) << r.output;
    // Looking behind this line makes sure that the "(none)" comes after the modes had been set.
    const std::string after = r.output.substr(on);
    EXPECT_NE(after.find("current db modes: (none)\nkdt> no db file open\n"), std::string::npos)
        << after;
    EXPECT_NE(after.find("kdt> no drive open\nno handler open\n"), std::string::npos) << after;
    struct stat st {
    };
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask leaves out the bits for the file type, which st_mode holds too.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The smaller commands of the drive: block size, medium removal (which the
// virtual drive refuses), an operation given a word it does not take,
// error log files, the fill forms, and rewinding off line (the state then
// shows the drive off line and the error the unload left).
TEST_F(Kdt, SmallerDriveCommands)
{
    start();
    // One number fills the whole buffer, two set the byte at an offset, three fill a range with
    // both ends included. Over the 07s, fi 4 9 gives 09 at byte 4 and fi 8 11 0xff gives FF at
    // bytes 8 to 11.
    const Run r = kdt({"-t", "vdrive1"},
                      "gbs\nsbs\nsbs x\namr\npmr\namr\nnop now\ndl\ndl " + work.path() +
                          "/missing.log\na 32\nfi 7\nfi 4 9\nfi 8 11 0xff\nfi 1 2 3 4\nfi 40 1\n"
                          "d\nb 9\nrewoffl\nst\nq\n");
    // Each text may stand anywhere in the output; their order is not checked.
    for (const char *text :
         {"kdt> blocksize: 0 (0x0)\n", "kdt> usage: sbs <blocksize>\n", "kdt> bad blocksize\n",
          "kdt> exec, op=0x1b: code=illegal operation",
          "kdt> (op takes no arg -- \"now\" ignored)\n", "kdt> pathname missing\n",
          "kdt> kdt: can't open log file: ", "kdt> 1-3 numeric arguments expected\n",
          "0x0000:  0707 0707 0907 0707  FFFF FFFF 0707 0707  ................\n"
          "0x0010:  0707 0707 0707 0707  0707 0707 0707 0707  ................\n",
          "kdt> buffer 9 is not allocated\n",
          "Device state:\n   online=0, bot=0, partition=0\n\nLast error logged:\n"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
}

} // namespace
