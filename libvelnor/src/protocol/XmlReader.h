// Streaming reader of the INDI XML stream: a sequence of top-level elements (messages) with one
// level of children, read with expat in pieces of any size.
//
// What arrives is repaired before expat sees it, because real peers send things a strict XML
// parser refuses: an XML declaration before every message, bytes that are not UTF-8, control
// characters. BLOB content (oneBLOB) is decoded from base64 as it streams in, straight into the
// buffer that clients will share: once expat has reported a oneBLOB start tag, the content goes
// to the decoder directly up to the next byte expat would have to interpret ('<', '&', ']', or
// anything not ASCII), so a frame is not tokenized byte by byte; the result is the same. Limits keep a hostile peer
// from growing memory without bound: a tag (with its attributes) longer than maxTagBytes, a text longer than
// maxTextBytes, more than maxChildren children, or a BLOB beyond maxBlobBytes end the stream with an error. A message
// whose BLOB is not valid base64 is handed over marked bad (the stream goes on).
//
// INDI drivers on a Unix socket hand a BLOB over in shared memory instead: its oneBLOB carries
// attached="true" and len (the bytes in memory), no content, and the memory's descriptor travels
// with the bytes of the message. Whoever reads such a stream gives the reader the descriptors in
// the order they came (takeDescriptor, before the bytes they came with); each attached oneBLOB
// takes the oldest one, copies `len` bytes out of it and closes it. One without a descriptor, or
// whose len is more than its memory holds or than maxBlobBytes, is handed over marked bad.
#pragma once

#include "protocol/Base64.h"
#include "velnor.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct XML_ParserStruct;

namespace velnor {

// Length of a valid UTF-8 sequence at s[0..n), 0 when invalid, -1 when cut short by the end.
int utf8Sequence(const unsigned char *s, size_t n);

struct XmlAttr
{
    std::string name;
    std::string value;
};

struct XmlElement
{
    std::string tag;
    std::vector<XmlAttr> attrs;
    std::string text;
    // oneBLOB: the decoded bytes (null when the element had no content).
    Bytes blob;
    size_t blobSize = 0;
    bool hasBlob = false;
    bool attached = false; // the bytes came in shared memory, not as base64

    const std::string *attr(std::string_view name) const;
    std::string_view attrOr(std::string_view name, std::string_view fallback = {}) const;
};

struct XmlMessage : XmlElement
{
    std::vector<XmlElement> children;
    std::string error; // not empty: the message is damaged and must be skipped
};

struct XmlLimits
{
    size_t maxTagBytes = 64 << 10;
    size_t maxTextBytes = 16 << 20;
    size_t maxChildren = 1 << 16;
    size_t maxBlobBytes = size_t(VELNOR_MAX_BLOB_BYTES);
    size_t maxDescriptors = 64; // passed descriptors waiting for their oneBLOB
};

class XmlReader
{
public:
    using Handler = std::function<void(XmlMessage &message)>;
    explicit XmlReader(Handler handler, XmlLimits limits = {});
    ~XmlReader();
    XmlReader(const XmlReader &) = delete;
    XmlReader &operator=(const XmlReader &) = delete;

    // Feeds the next bytes. False on an error the stream cannot recover from (then error()
    // says why); the handler may have been called for complete messages before it.
    bool feed(const char *data, size_t length);
    const std::string &error() const { return error_; }
    // A descriptor passed with the bytes that follow; the reader owns it from here. False (and
    // the stream ends with an error) when too many wait for their oneBLOB.
    bool takeDescriptor(int fd);
    // Legacy peers pad texts with blanks and line breaks: trim them (on by default).
    void setTrimTexts(bool trim) { trimTexts_ = trim; }

private:
    static void onStart(void *self, const char *name, const char **attrs);
    static void onEnd(void *self, const char *name);
    static void onText(void *self, const char *text, int length);
    void start(const char *name, const char **attrs);
    void end();
    void text(const char *data, size_t length);
    bool parse(const char *data, size_t length);
    // Parses `clean`, taking the content of BLOBs past expat.
    bool process(std::string_view clean);
    void blobText(const char *data, size_t length);
    // Fills the current attached oneBLOB from the oldest passed descriptor.
    void attachBlob();
    bool fail(std::string why);
    // Repairs the bytes for expat; returns what to parse (`data` itself when clean).
    std::string_view filter(const char *data, size_t length);

    Handler handler_;
    XmlLimits limits_;
    XML_ParserStruct *parser_ = nullptr;
    std::string error_;
    int depth_ = 0;
    bool trimTexts_ = true;
    bool progress_ = false;
    bool rawBlob_ = false;     // taking a oneBLOB's content past expat
    bool blobOpen_ = false;    // a oneBLOB start tag was reported and its end not yet
    uint64_t blobTagEnd_ = 0;  // where that start tag ended, in bytes given to expat
    uint64_t parsedBytes_ = 0; // bytes given to expat so far
    size_t stalledBytes_ = 0;
    XmlMessage message_;
    XmlElement *current_ = nullptr; // the open child
    Base64Decoder decoder_;
    ByteBuffer blob_;
    std::deque<int> descriptors_; // passed, not yet taken by an attached oneBLOB
    // Filter state across pieces.
    std::string carry_;
    std::string repaired_;
    bool inDeclaration_ = false;
    size_t declarationBytes_ = 0;
    bool declarationTooLong_ = false; // filter() stopped at it; the stream ends
};

} // namespace velnor
