// The XML reader on BLOBs that INDI drivers hand over in shared memory: a oneBLOB marked
// attached="true" takes its bytes from the descriptor passed with the stream, never from base64.
#include "protocol/XmlReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace velnor;

namespace {

// A memfd holding `bytes`, sized `memoryBytes` (at least the bytes).
int memoryWith(const std::string &bytes, size_t memoryBytes)
{
    // ftruncate comes before the write and fills the rest of the memory with zeros, so a memory of
    // 8192 bytes holding 5000 ends in 3192 zero bytes. The caller owns the returned descriptor
    // until takeDescriptor gets it.
    int fd = memfd_create("blob", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(memoryBytes)), 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    return fd;
}

// One oneBLOB the way INDI's driver library writes an attached one.
std::string attachedBlob(const std::string &name, size_t length)
{
    // size and len carry the same number, and the element's body is just white space, so there is
    // no base64 to fall back on: bytes that turn up in the message came from the descriptor.
    return "  <oneBLOB\n    name='" + name + "'\n    size='" + std::to_string(length) +
           "'\n    format='.fits'\n    len='" + std::to_string(length) + "'\n    attached='true'>\n  </oneBLOB>\n";
}

std::string blobMessage(const std::string &children)
{
    return "<setBLOBVector\n  device='CCD Simulator'\n  name='CCD1'\n  state='Ok'\n>\n" + children +
           "</setBLOBVector>\n";
}

bool closed(int fd)
{
    // EBADF means the number is not open at all. The kernel hands out free numbers again, so check
    // before opening something new that could take the same one.
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// Collects what the reader emits. The callback captures this, so a Read must stay where it was
// built: after a move it would still push into the old object. The reader is declared last and so
// destroyed first, while messages still exists.
struct Read
{
    std::vector<XmlMessage> messages;
    std::unique_ptr<XmlReader> reader;
    explicit Read(XmlLimits limits = {})
        : reader(std::make_unique<XmlReader>([this](XmlMessage &m) { messages.push_back(std::move(m)); }, limits))
    {}
    bool feed(const std::string &text) { return reader->feed(text.data(), text.size()); }
};

std::string bytesOf(const XmlElement &element)
{
    // A missing blob gives an empty string, so the comparison fails instead of reading through
    // null.
    return element.blob ? std::string(reinterpret_cast<const char *>(element.blob.get()), element.blobSize)
                        : std::string();
}

} // namespace

TEST(XmlReaderAttached, BlobsTakeTheirBytesFromThePassedMemoryInOrder)
{
    // Two BLOBs in one message, their memories passed in order; the second memory is bigger than
    // its BLOB (a page-rounded allocation). The bytes come in pieces after the descriptors.
    const std::string first = "SIMPLE  =                    T", second(5000, 'x');
    const int a = memoryWith(first, first.size());
    // 5000 bytes in a memory of 8192: the blob must end at its len, without the zeros that follow.
    const int b = memoryWith(second, 8192);
    Read read;
    ASSERT_TRUE(read.reader->takeDescriptor(a));
    ASSERT_TRUE(read.reader->takeDescriptor(b));
    const std::string text = blobMessage(attachedBlob("CCD1", first.size()) + attachedBlob("CCD2", second.size())) +
                             "<message device='CCD Simulator' message='after'/>\n";
    // Pieces of 7 bytes cut through tags, attribute names and values, so the reader has to keep
    // its state between feeds. substr shortens the last piece.
    for (size_t at = 0; at < text.size(); at += 7)
        ASSERT_TRUE(read.feed(text.substr(at, 7)));

    ASSERT_EQ(read.messages.size(), 2u);
    const XmlMessage &blob = read.messages[0];
    EXPECT_EQ(blob.error, "");
    ASSERT_EQ(blob.children.size(), 2u);
    for (const XmlElement &child : blob.children) {
        EXPECT_TRUE(child.attached);
        EXPECT_TRUE(child.hasBlob);
    }
    EXPECT_EQ(bytesOf(blob.children[0]), first);
    EXPECT_EQ(bytesOf(blob.children[1]), second);
    // The reader is still alive here, so the descriptors must be closed once their blobs are
    // taken, not first in its destructor.
    EXPECT_TRUE(closed(a));
    EXPECT_TRUE(closed(b));
    EXPECT_EQ(read.messages[1].attrOr("message"), "after");
}

TEST(XmlReaderAttached, ABlobItsMemoryDoesNotHoldIsRefusedAndTheStreamGoesOn)
{
    struct Case
    {
        const char *what;
        size_t announced;  // its len
        size_t memory;     // bytes in the passed memory; 0: no descriptor passed
        const char *error; // what the refused message says
    };
    // 4097 against 4096 is the smallest length that no longer fits; 2 to the 40th shows that the
    // length is checked against the memory before it is trusted. The error column is searched for
    // as a part of the message.
    const Case cases[] = {
            {"longer than its memory", 4096 + 1, 4096,
             "attached BLOB \"CCD1\" of 4097 bytes does not fit its memory of 4096 bytes"},
            {"far beyond its memory", size_t(1) << 40, 4096, "does not fit its memory of 4096 bytes"},
            {"without a descriptor", 100, 0, "attached BLOB \"CCD1\" came without its memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Read read;
        int fd = -1;
        if (c.memory) {
            fd = memoryWith(std::string(100, 'p'), c.memory);
            ASSERT_TRUE(read.reader->takeDescriptor(fd));
        }
        // feed must return true: a refused blob spoils its own message, while the one after it
        // arrives without an error.
        ASSERT_TRUE(read.feed(blobMessage(attachedBlob("CCD1", c.announced)) +
                              "<message device='CCD Simulator' message='after'/>\n"));
        ASSERT_EQ(read.messages.size(), 2u);
        EXPECT_NE(read.messages[0].error.find(c.error), std::string::npos) << read.messages[0].error;
        // The refused oneBLOB stays among the children, but with a null blob.
        EXPECT_FALSE(read.messages[0].children.at(0).blob);
        EXPECT_EQ(read.messages[1].error, "");
        if (fd >= 0) {
            EXPECT_TRUE(closed(fd));
        }
    }
}

TEST(XmlReaderAttached, DescriptorsNoBlobTakesEndTheStreamAndAreClosed)
{
    XmlLimits limits;
    // Two descriptors may wait for their blobs; the third goes over the limit.
    limits.maxDescriptors = 2;
    std::vector<int> fds;
    {
        // The inner scope destroys the reader before the descriptors are checked, so it does not
        // matter whether they were closed at the refusal or in the destructor. The refused third
        // one must be closed too: the reader owns it from the call on.
        Read read(limits);
        for (int i = 0; i < 3; ++i)
            fds.push_back(memoryWith("x", 1));
        EXPECT_TRUE(read.reader->takeDescriptor(fds[0]));
        EXPECT_TRUE(read.reader->takeDescriptor(fds[1]));
        EXPECT_FALSE(read.reader->takeDescriptor(fds[2]));
        // The refusal lasts: even well-formed XML is turned down afterwards, and error() still
        // names the cause.
        EXPECT_FALSE(read.feed("<message message='late'/>"));
        EXPECT_NE(read.reader->error().find("passed descriptors"), std::string::npos);
    }
    for (int fd : fds)
        EXPECT_TRUE(closed(fd));
}

TEST(XmlReaderAttached, AnOrdinaryBlobBesideAnAttachedOneStaysBase64)
{
    const int fd = memoryWith("shared", 6);
    Read read;
    // The descriptor is already waiting when the base64 blob is parsed, so the reader must go by
    // the attached mark and not give the memory to the first oneBLOB it meets.
    ASSERT_TRUE(read.reader->takeDescriptor(fd));
    // "aGVsbG8=" is "hello"; the attached oneBLOB after it takes the passed memory.
    ASSERT_TRUE(
            read.feed(blobMessage("  <oneBLOB name='A' size='5' enclen='8' format='.fits'>\naGVsbG8=\n  </oneBLOB>\n" +
                                  attachedBlob("B", 6))));
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].error, "");
    EXPECT_FALSE(read.messages[0].children.at(0).attached);
    EXPECT_EQ(bytesOf(read.messages[0].children.at(0)), "hello");
    EXPECT_EQ(bytesOf(read.messages[0].children.at(1)), "shared");
}
