// Base64 on its own, both ways, with the vector loops (when this CPU has them) and with the
// portable loops alone: every text is judged and decoded alike by both, whole and in pieces, and
// alike by a plain decoder written out here from the rules; every frame is encoded alike by both
// and by a plain encoder.
#include "protocol/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace velnor;

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The rules, spelled out: blanks anywhere; the 64 symbols; '=' only to complete the last group of
// two or three symbols, which may also stand without it. Null when the text breaks them.
std::optional<std::vector<uint8_t>> plainDecode(const std::string &text)
{
    std::string symbols;
    for (char c : text)
        if (!blank(c))
            symbols.push_back(c);
    const size_t pad = symbols.find('=');
    const size_t data = pad == std::string::npos ? symbols.size() : pad;
    for (size_t i = 0; i < symbols.size(); ++i)
        if (i < data ? kAlphabet.find(symbols[i]) == std::string::npos : symbols[i] != '=')
            return std::nullopt;
    if (data % 4 == 1)
        return std::nullopt;
    if (pad != std::string::npos && (data % 4 == 0 || symbols.size() != data + (4 - data % 4)))
        return std::nullopt;
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < data; ++i) {
        bits = bits << 6 | uint32_t(kAlphabet.find(symbols[i]));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(uint8_t(bits >> count));
        }
    }
    return bytes;
}

std::string plainEncode(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        text.push_back(kAlphabet[v >> 18]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
        text.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
        text.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
    }
    return text;
}

// The decoder's verdict and bytes, for the text fed in pieces of `piece` characters (0: whole).
std::optional<std::vector<uint8_t>> decode(const std::string &text, size_t piece)
{
    Base64Decoder decoder;
    ByteBuffer out;
    bool ok = true;
    const size_t step = piece ? piece : std::max<size_t>(text.size(), 1);
    for (size_t at = 0; ok && at < text.size(); at += step)
        ok = decoder.feed(text.data() + at, std::min(step, text.size() - at), out);
    if (!ok || !decoder.finish(out)) {
        EXPECT_NE(decoder.error(), nullptr);
        return std::nullopt;
    }
    return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// The loops to try: the vector loops when the CPU has them, and the portable ones.
std::vector<bool> paths()
{
    std::vector<bool> result{false};
    if (setBase64Vectorised(true))
        result.push_back(true);
    setBase64Vectorised(false);
    return result;
}

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto &b : bytes)
        b = uint8_t(random());
    return bytes;
}

} // namespace

class Base64Test : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { ASSERT_EQ(setBase64Vectorised(GetParam()), GetParam()); }
    void TearDown() override { setBase64Vectorised(true); }

    // Whole, and in pieces of several sizes: the same verdict and bytes as the rules give.
    static void expectAsTheRules(const std::string &text)
    {
        const auto expected = plainDecode(text);
        for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(7), size_t(33), size_t(100)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(decode(text, piece), expected);
        }
    }
};

TEST_P(Base64Test, ShortTextsAreJudgedByTheRules)
{
    struct Case
    {
        const char *text;
        const char *bytes; // null: refused
    } cases[] = {
            {"", ""},
            {"Zg==", "f"},
            {"Zm8=", "fo"},
            {"Zm9v", "foo"},
            {"Zg", "f"},
            {"Zm8", "fo"},
            {"Zm9vYmFy", "foobar"},
            {" Zm\t9v\r\nYm Fy\n", "foobar"},
            {"Zg= =", "f"},
            {"Zg==\n", "f"},
            {"Z", nullptr},
            {"Zm9vY", nullptr},
            {"Zg=", nullptr},
            {"Z===", nullptr},
            {"=Zm9", nullptr},
            {"Zg===", nullptr},
            {"Zm9v====", nullptr},
            {"Zg==Zg==", nullptr},
            {"Zm8=v", nullptr},
            {"Zm9v!", nullptr},
            {"Zm-v", nullptr},
            {"Zm_v", nullptr},
            {"Zm9v\x80", nullptr},
            {"Zm9v\xff", nullptr},
            {"Zm9v\v", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        expectAsTheRules(c.text);
        const auto got = decode(c.text, 0);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(std::string(got->begin(), got->end()), c.bytes);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
    // A NUL is a byte like any other outside the alphabet.
    EXPECT_FALSE(decode(std::string("Zm9v\0Zm9v", 9), 0).has_value());
}

// Every byte value at every place of a text long enough for whole vector blocks, after a first
// group (so that the buffer has room) and in the middle of blocks: judged as the rules say.
TEST_P(Base64Test, EveryByteAtEveryPlaceOfALongTextIsJudgedByTheRules)
{
    const std::string valid = plainEncode(randomBytes(96, 7)); // 128 symbols, no padding
    for (int c = 0; c < 256; ++c) {
        for (size_t at = 0; at < valid.size(); at += (at < 8 || at > 120) ? 1 : 5) {
            std::string text = valid;
            text[at] = char(c);
            SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(at));
            const auto expected = plainDecode(text);
            ASSERT_EQ(decode(text, 0), expected);
            if (at % 16 == 3) {
                ASSERT_EQ(decode(text, 37), expected);
            }
        }
    }
}

// Frames of every small size and a few big ones, as a driver sends them (one line, 72 columns,
// CRLF lines): encoded as the plain encoder does, and decoded back whole and in pieces.
TEST_P(Base64Test, FramesGoThereAndBackUnchanged)
{
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 100; ++n)
        sizes.push_back(n);
    for (size_t n : {size_t(1000), size_t(4099), size_t(65536), size_t(1 << 20) + 1})
        sizes.push_back(n);
    for (size_t n : sizes) {
        SCOPED_TRACE("size " + std::to_string(n));
        const std::vector<uint8_t> bytes = randomBytes(n, n);
        std::string text;
        base64Append(bytes.data(), bytes.size(), text);
        ASSERT_EQ(text, plainEncode(bytes));
        ASSERT_EQ(text.size(), base64EncodedSize(n));
        // Appended after what is there already, at any alignment.
        std::string after = "xy";
        base64Append(bytes.data(), bytes.size(), after);
        ASSERT_EQ(after, "xy" + text);

        std::string columns, crlf;
        for (size_t i = 0; i < text.size(); i += 72) {
            columns.append(text, i, 72).push_back('\n');
            crlf.append(text, i, 72).append("\r\n");
        }
        for (const std::string *form : {&text, &columns, &crlf}) {
            for (size_t piece : {size_t(0), size_t(5), size_t(4096), size_t(70001)}) {
                if (n > 4099 && piece == 5)
                    continue;
                const auto got = decode(*form, piece);
                ASSERT_TRUE(got.has_value()) << "pieces of " << piece;
                ASSERT_EQ(*got, bytes) << "pieces of " << piece;
            }
        }
    }
}

// A buffer reserved for exactly the frame's size takes it without growing: the loops that store
// past what they write stay within its slack.
TEST_P(Base64Test, ABufferReservedForTheFrameIsFilledWithoutGrowing)
{
    for (size_t n : {size_t(24), size_t(25), size_t(96), size_t(1000), size_t(3 << 20)}) {
        SCOPED_TRACE("size " + std::to_string(n));
        const std::vector<uint8_t> bytes = randomBytes(n, n + 1);
        std::string text;
        base64Append(bytes.data(), n, text);
        ByteBuffer out;
        out.reserve(n);
        const uint8_t *before = out.data();
        ASSERT_TRUE(base64Decode(text, out));
        EXPECT_EQ(out.data(), before);
        ASSERT_EQ(out.size(), n);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.data()));
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, Base64Test, ::testing::ValuesIn(paths()),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Vectorised" : "Portable";
                         });
