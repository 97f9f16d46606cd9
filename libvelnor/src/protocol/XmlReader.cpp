#include "protocol/XmlReader.h"

#include <dlfcn.h>
#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {

namespace {

// The stream has no root element; the reader supplies one so that expat takes the messages as
// the root's children.
constexpr std::string_view kRootStart = "<velnor-stream>";
constexpr size_t kMaxDeclarationBytes = 1024;
constexpr size_t kMaxDepth = 32;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void trim(std::string &text)
{
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1]))
        --end;
    size_t begin = 0;
    while (begin < end && isBlank(text[begin]))
        ++begin;
    if (begin || end != text.size())
        text = text.substr(begin, end - begin);
}

// A byte that needs a look: not ASCII, a control other than tab and line breaks, or '<' (which
// may open an XML declaration).
bool specialByte(unsigned char c)
{
    return c >= 0x80 || c == '<' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// The index of the first special byte from `i` on, or `n`. Eight bytes at a time: most of a
// BLOB is base64, whose only special bytes are line breaks (which then pass the byte check).
size_t nextSpecial(const char *p, size_t i, size_t n)
{
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t below20 = (w - 0x20 * kOnes) & ~w & kHigh;
        uint64_t x = w ^ (0x3C * kOnes);
        uint64_t isLess = (x - kOnes) & ~x & kHigh;
        if ((w & kHigh) | below20 | isLess) {
            for (size_t k = 0; k < 8; ++k)
                if (specialByte(static_cast<unsigned char>(p[i + k])))
                    return i + k;
        }
        i += 8;
    }
    while (i < n && !specialByte(static_cast<unsigned char>(p[i])))
        ++i;
    return i;
}

// The index of the first byte from `i` on that plain base64 content cannot hold and that expat
// must see ('<', '&', ']' which may begin the "]]>" that XML forbids in text, anything not
// ASCII), or `n`. Eight bytes at a time.
size_t nextBlobStop(const char *p, size_t i, size_t n)
{
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    auto stops = [](unsigned char c) {
        return c == '<' || c == '&' || c == ']' || c >= 0x80;
    };
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t lt = w ^ (0x3C * kOnes);
        uint64_t amp = w ^ (0x26 * kOnes);
        uint64_t bracket = w ^ (0x5D * kOnes);
        if ((w & kHigh) | ((lt - kOnes) & ~lt & kHigh) | ((amp - kOnes) & ~amp & kHigh) |
            ((bracket - kOnes) & ~bracket & kHigh)) {
            for (size_t k = 0; k < 8; ++k)
                if (stops(static_cast<unsigned char>(p[i + k])))
                    return i + k;
        }
        i += 8;
    }
    while (i < n && !stops(static_cast<unsigned char>(p[i])))
        ++i;
    return i;
}

template<typename T>
bool parseUnsigned(std::string_view text, T &value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

int utf8Sequence(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (!len || c > 0xF4)
        return 0;
    for (int k = 1; k < len; ++k) {
        if (size_t(k) >= n)
            return -1;
        if ((s[k] & 0xC0) != 0x80)
            return 0;
    }
    if (len == 3 && ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] >= 0xA0)))
        return 0;
    if (len == 4 && ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] >= 0x90)))
        return 0;
    return len;
}

const std::string *XmlElement::attr(std::string_view name) const
{
    for (const auto &a : attrs)
        if (a.name == name)
            return &a.value;
    return nullptr;
}

std::string_view XmlElement::attrOr(std::string_view name, std::string_view fallback) const
{
    const std::string *value = attr(name);
    return value ? std::string_view(*value) : fallback;
}

namespace {

// expat 2.6 (and Debian 12's later 2.5.0 builds) may defer reparsing an unfinished token until
// more bytes arrive; older ones never defer and lack the call. A build against an older header
// may run with a newer library, so without the declaration the call is looked up in the library
// that is loaded.
void disableReparseDeferral(XML_Parser parser)
{
#if VELNOR_HAVE_XML_REPARSE_DEFERRAL
    XML_SetReparseDeferralEnabled(parser, XML_FALSE);
#else
    using SetDeferral = XML_Bool (*)(XML_Parser, XML_Bool);
    static const auto setDeferral = reinterpret_cast<SetDeferral>(dlsym(RTLD_DEFAULT, "XML_SetReparseDeferralEnabled"));
    if (setDeferral)
        setDeferral(parser, XML_FALSE);
#endif
}

} // namespace

XmlReader::XmlReader(Handler handler, XmlLimits limits)
    : handler_(std::move(handler))
    , limits_(limits)
{
    parser_ = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::onStart, &XmlReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlReader::onText);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    // A message must be handled as soon as its last byte is here, not when more bytes follow:
    // no deferred reparsing. The cost of re-reading a long unfinished tag is bounded by
    // maxTagBytes instead.
    disableReparseDeferral(parser_);
    XML_Parse(parser_, kRootStart.data(), int(kRootStart.size()), XML_FALSE);
    parsedBytes_ = kRootStart.size();
}

XmlReader::~XmlReader()
{
    XML_ParserFree(parser_);
    for (int fd : descriptors_)
        ::close(fd);
}

bool XmlReader::takeDescriptor(int fd)
{
    if (descriptors_.size() >= limits_.maxDescriptors) {
        ::close(fd);
        return fail("more passed descriptors than BLOBs that take them");
    }
    descriptors_.push_back(fd);
    return true;
}

void XmlReader::onStart(void *self, const char *name, const char **attrs)
{
    static_cast<XmlReader *>(self)->start(name, attrs);
}

void XmlReader::onEnd(void *self, const char *)
{
    static_cast<XmlReader *>(self)->end();
}

void XmlReader::onText(void *self, const char *text, int length)
{
    static_cast<XmlReader *>(self)->text(text, size_t(length));
}

bool XmlReader::fail(std::string why)
{
    if (error_.empty())
        error_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
    return false;
}

void XmlReader::start(const char *name, const char **attrs)
{
    progress_ = true;
    if (++depth_ > int(kMaxDepth)) {
        fail("elements nested too deep");
        return;
    }
    XmlElement *element = nullptr;
    if (depth_ == 2) {
        message_ = XmlMessage();
        element = &message_;
    } else if (depth_ == 3) {
        if (message_.children.size() >= limits_.maxChildren) {
            fail("too many items in one message");
            return;
        }
        element = current_ = &message_.children.emplace_back();
    } else {
        return; // the root, or deeper than INDI goes: ignored
    }
    element->tag = name;
    for (const char **a = attrs; a[0] && a[1]; a += 2)
        element->attrs.push_back({a[0], a[1]});
    if (depth_ == 3 && element->tag == "oneBLOB" && element->attrOr("attached") == "true") {
        // Its bytes are in shared memory; what stands between its tags is blanks.
        element->attached = true;
    } else if (depth_ == 3 && element->tag == "oneBLOB") {
        decoder_.reset();
        blob_ = ByteBuffer();
        // Room for the decoded bytes as announced (a hint only: the data decides).
        size_t hint = 0;
        if (!parseUnsigned(element->attrOr("enclen"), hint))
            parseUnsigned(element->attrOr("size"), hint);
        else
            hint = hint / 4 * 3 + 3;
        blob_.reserve(std::min<size_t>(hint, std::min<size_t>(limits_.maxBlobBytes, 256u << 20)));
        blobOpen_ = true;
        blobTagEnd_ = uint64_t(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
    }
}

void XmlReader::blobText(const char *data, size_t length)
{
    current_->hasBlob = true;
    if (!decoder_.feed(data, length, blob_) && message_.error.empty())
        message_.error = "bad base64 in BLOB \"" + std::string(current_->attrOr("name")) + "\": " + decoder_.error();
    if (blob_.size() > limits_.maxBlobBytes)
        fail("a BLOB larger than the limit");
}

void XmlReader::attachBlob()
{
    XmlElement &blob = *current_;
    const std::string name(blob.attrOr("name"));
    auto refuse = [&](std::string why) {
        if (message_.error.empty())
            message_.error = "attached BLOB \"" + name + "\" " + why;
    };
    if (descriptors_.empty()) {
        refuse("came without its memory");
        return;
    }
    const int fd = descriptors_.front();
    descriptors_.pop_front();
    size_t length = 0;
    struct stat memory
    {
    };
    if (!parseUnsigned(blob.attrOr("len"), length)) {
        refuse("has no length");
    } else if (fstat(fd, &memory) != 0 || memory.st_size < 0 || uint64_t(memory.st_size) < length) {
        refuse("of " + std::to_string(length) + " bytes does not fit its memory of " +
               std::to_string(static_cast<long long>(memory.st_size)) + " bytes");
    } else if (length > limits_.maxBlobBytes) {
        fail("a BLOB larger than the limit");
    } else {
        // Read rather than mapped: a peer that shrinks the memory meanwhile gets a short read
        // here, where a mapping would fault.
        Bytes bytes = allocateBytes(std::max<size_t>(length, 1));
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd, bytes.get() + done, length - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done < length) {
            refuse("lost its memory while it was read");
        } else {
            blob.hasBlob = true;
            blob.blob = std::move(bytes);
            blob.blobSize = length;
        }
    }
    ::close(fd);
}

void XmlReader::text(const char *data, size_t length)
{
    progress_ = true;
    if (depth_ == 3 && current_) {
        if (current_->attached)
            return;
        if (current_->tag == "oneBLOB") {
            blobText(data, length);
            return;
        }
        if (current_->text.size() + length > limits_.maxTextBytes) {
            fail("a text longer than the limit");
            return;
        }
        current_->text.append(data, length);
    } else if (depth_ == 2) {
        if (message_.text.size() + length > limits_.maxTextBytes) {
            fail("a text longer than the limit");
            return;
        }
        message_.text.append(data, length);
    }
}

void XmlReader::end()
{
    progress_ = true;
    rawBlob_ = blobOpen_ = false;
    if (depth_ == 3 && current_) {
        if (current_->attached) {
            attachBlob();
        } else if (current_->tag == "oneBLOB" && current_->hasBlob) {
            if (!decoder_.finish(blob_) && message_.error.empty())
                message_.error =
                        "bad base64 in BLOB \"" + std::string(current_->attrOr("name")) + "\": " + decoder_.error();
            current_->blobSize = blob_.size();
            current_->blob = blob_.release();
        } else if (trimTexts_) {
            trim(current_->text);
        }
        current_ = nullptr;
    } else if (depth_ == 2) {
        if (trimTexts_)
            trim(message_.text);
        handler_(message_);
        message_ = XmlMessage();
    }
    --depth_;
}

std::string_view XmlReader::filter(const char *data, size_t length)
{
    std::string_view in(data, length);
    if (!carry_.empty()) {
        carry_.append(in);
        repaired_.swap(carry_);
        carry_.clear();
        // `in` now lives in repaired_; the output goes to carry_ below and is swapped back.
        in = repaired_;
    } else if (!inDeclaration_) {
        size_t first = nextSpecial(in.data(), 0, in.size());
        if (first == in.size())
            return in;
    }
    std::string out;
    out.reserve(in.size());
    std::string rest;
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        if (inDeclaration_) {
            // Its length counts the bytes between "<?xml" and "?>" however the stream is cut: a
            // '?' that ends the piece is looked at again with the next one, and counted then.
            size_t close = in.find("?>", i);
            if (close == std::string_view::npos) {
                const bool question = in.back() == '?';
                declarationBytes_ += n - i - (question ? 1 : 0);
                if (question)
                    rest = "?";
                i = n;
            } else {
                declarationBytes_ += close - i;
                i = close + 2;
                inDeclaration_ = false;
            }
            if (declarationBytes_ > kMaxDeclarationBytes) {
                // Nothing after it is read; feed() ends the stream once what came before it is
                // parsed.
                declarationTooLong_ = true;
                rest.clear();
                break;
            }
            continue;
        }
        size_t next = nextSpecial(in.data(), i, n);
        out.append(in.substr(i, next - i));
        i = next;
        if (i == n)
            break;
        unsigned char c = s[i];
        if (c == '<') {
            static constexpr std::string_view kDecl = "<?xml";
            size_t have = std::min(n - i, kDecl.size() + 1);
            std::string_view head = in.substr(i, have);
            if (have <= kDecl.size() && kDecl.substr(0, have) == head) {
                rest.assign(head); // may be the start of a declaration: wait for more
                i = n;
                break;
            }
            if (head.substr(0, kDecl.size()) == kDecl && (isBlank(head[kDecl.size()]) || head[kDecl.size()] == '?')) {
                inDeclaration_ = true;
                declarationBytes_ = 0;
                i += kDecl.size();
                continue;
            }
            out.push_back('<');
            ++i;
        } else if (c < 0x80) {
            out.push_back(' '); // a control character XML does not allow
            ++i;
        } else {
            int len = utf8Sequence(s + i, n - i);
            if (len < 0) {
                rest.assign(in.substr(i));
                i = n;
                break;
            }
            if (len == 0) {
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(in.substr(i, size_t(len)));
                i += size_t(len);
            }
        }
    }
    carry_ = std::move(rest);
    repaired_ = std::move(out);
    return repaired_;
}

bool XmlReader::parse(const char *data, size_t length)
{
    progress_ = false;
    parsedBytes_ += length;
    if (XML_Parse(parser_, data, int(length), XML_FALSE) != XML_STATUS_OK) {
        if (error_.empty()) {
            error_ = std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser_));
        }
        return false;
    }
    if (progress_) {
        stalledBytes_ = 0;
    } else if ((stalledBytes_ += length) > limits_.maxTagBytes) {
        return fail("a tag longer than the limit");
    }
    return true;
}

bool XmlReader::process(std::string_view clean)
{
    static constexpr std::string_view kBlobTag = "<oneBLOB";
    while (!clean.empty()) {
        if (rawBlob_) {
            // Plain base64 and blanks go to the decoder; expat takes over at anything else.
            size_t stop = nextBlobStop(clean.data(), 0, clean.size());
            if (stop) {
                progress_ = true;
                stalledBytes_ = 0;
                blobText(clean.data(), stop);
                if (!error_.empty())
                    return false;
                clean.remove_prefix(stop);
            }
            if (!clean.empty())
                rawBlob_ = false;
            continue;
        }
        // Up to the end of the next oneBLOB start tag through expat; then its content directly.
        size_t tag = clean.find(kBlobTag);
        size_t close = tag == std::string_view::npos ? tag : clean.find('>', tag);
        if (close == std::string_view::npos)
            return parse(clean.data(), clean.size());
        if (!parse(clean.data(), close + 1))
            return false;
        clean.remove_prefix(close + 1);
        // Past expat only when expat stopped right at the end of that start tag; otherwise it
        // has taken content already (the tag came in pieces) and goes on with it.
        rawBlob_ = blobOpen_ && blobTagEnd_ == parsedBytes_;
    }
    return true;
}

bool XmlReader::feed(const char *data, size_t length)
{
    if (!error_.empty())
        return false;
    // expat takes an int length: big pieces go in slices.
    constexpr size_t kSlice = 1 << 24;
    while (length > 0) {
        size_t take = std::min(length, kSlice);
        std::string_view clean = filter(data, take);
        // The messages before an over-long declaration are read, as they are when the stream
        // comes in smaller pieces.
        if (!process(clean))
            return false;
        if (declarationTooLong_)
            return fail("an XML declaration longer than the limit");
        data += take;
        length -= take;
    }
    return true;
}

} // namespace velnor
