// SER and AVI files of a streaming batch, read back by small parsers of their published layouts: header fields,
// frame count, sizes, every frame's bytes and time, and the JPEG frames of the AVI decoded by Qt. Both are stored
// through Storage, so they get a free name, a journal record whose CRC-32 is the file's, and nothing is left when a
// recording is abandoned.

#include "modules/agents/imager/AviWriter.h"
#include "modules/agents/imager/SerWriter.h"
#include "modules/agents/imager/Storage.h"

#include "tests/modules/agents/imager/TestFiles.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>

using namespace velnor::agents::imager;
using imagertest::crcOf;
using imagertest::entries;
using imagertest::kStartMs;
using imagertest::readFile;

namespace {

// Builds the value from the highest address down, so the last byte of the field ends up most
// significant: 40 00 00 00 gives 0x40, or 64. The cast to uint8_t keeps a byte of 0x80 or more
// from being sign-extended over the bits already read. at() throws when the field runs past the
// end, so a file that is too short fails the test instead of reading stray memory.
uint32_t le32(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return value;
}

// Works like le32 over eight bytes. The value is gathered unsigned, where shifting into the top
// bit is well defined, and turned signed at the end to compare with tick counts.
int64_t le64(const std::string &bytes, size_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return static_cast<int64_t>(value);
}

// Cuts a fixed-width field at its first NUL. A field filled to its last byte has none; find then
// gives npos and substr keeps the whole field, as with the 14 characters of "LUCAM-RECORDER".
std::string text(const std::string &bytes, size_t at, size_t size)
{
    std::string field = bytes.substr(at, size);
    return field.substr(0, field.find('\0'));
}

// A bus RAW frame whose pixels all differ from those of other frames, with a trailing text.
QByteArray rawFrame(const char *signature, int width, int height, int frame, const std::string &metadata)
{
    // The signature is wrapped in std::string so that its characters are compared, not the
    // pointers. Anything but RAW1 and RAW2 counts as three bytes per pixel.
    const int bytesPerPixel = std::string(signature) == "RAW1" ? 1 : std::string(signature) == "RAW2" ? 2 : 3;
    // Signature, width and height, the last two as little-endian 32-bit values, make a head of 4 +
    // 4 + 4 = 12 bytes. The SER test skips those 12 bytes when it compares pixels.
    QByteArray raw(signature, 4);
    for (uint32_t value : {uint32_t(width), uint32_t(height)})
        for (int i = 0; i < 4; ++i)
            raw.append(static_cast<char>(value >> (8 * i)));
    // Frame 0 starts 0, 7, 14 and frame 1 starts 31, 38, 45, so a frame stored in the wrong place
    // shows up in the byte comparison.
    for (int i = 0; i < width * height * bytesPerPixel; ++i)
        raw.append(static_cast<char>((i * 7 + frame * 31) & 0xff));
    raw.append(metadata.c_str());
    return raw;
}

class ContainerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // scratch folder.
        ASSERT_FALSE(root.path().empty());
        data = imagertest::makeFolder(root / "data");
        images = imagertest::makeFolder(root / "images");
    }

    // Hands the ownership of a new temporary file to the writer that is built from it. The check
    // is an EXPECT because ASSERT returns without a value and can't be used in a function that
    // returns one.
    std::unique_ptr<SafeFile> newFile(Storage &storage)
    {
        Result<std::unique_ptr<SafeFile>> file = storage.createFile();
        EXPECT_TRUE(file.ok()) << file.error;
        return std::move(file.value);
    }

    imagertest::ScratchFolder root;
    std::string data, images;
};

struct SerCase
{
    const char *signature;
    std::string metadata;
    // Expected header field at offset 18. The table expects 0 without a BAYERPAT, 8 for RGGB and
    // 11 for BGGR, while RAW3 gives 100 even though its metadata names a pattern.
    int colour;
    int bitsPerPlane;
    int planes;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SerCase;
// failures then show the signature and metadata instead of raw bytes.
void PrintTo(const SerCase &c, std::ostream *out)
{
    *out << c.signature << " \"" << c.metadata << "\"";
}

class SerTest : public ContainerTest, public testing::WithParamInterface<SerCase>
{
};

TEST_P(SerTest, WritesHeaderFramesAndTimes)
{
    const SerCase &c = GetParam();
    constexpr int kWidth = 64, kHeight = 48, kFrames = 5;
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(journal.ok());
    SerWriter writer(newFile(storage), {"Observer", "Camera Simulator", "Refractor"});
    std::vector<QByteArray> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(rawFrame(c.signature, kWidth, kHeight, i, c.metadata));
        ASSERT_TRUE(writer.add(frames.back(), kStartMs + i * 40).ok());
    }
    // A frame of another size is refused and leaves the video as it was.
    EXPECT_FALSE(writer.add(rawFrame(c.signature, kWidth / 2, kHeight, 9, c.metadata), kStartMs + 500).ok());
    // The length is given because the literal holds NULs; without it QByteArray would stop after
    // "RAW4" and the head would be 4 bytes instead of 12.
    EXPECT_FALSE(writer.add(QByteArray("RAW4\0\0\0\0\0\0\0\0", 12), kStartMs + 500).ok());
    EXPECT_EQ(writer.frameCount(), kFrames);
    // finish comes before commit, since it completes the header and the time trailer that the
    // stored size and CRC-32 are checked against.
    ASSERT_TRUE(writer.finish().ok());
    const Result<StoredFile> stored =
            storage.commit(writer.file(), "Stream_XXX", ".ser", writer.firstFrameMs(), 1, 0, journal.value.get());
    ASSERT_TRUE(stored.ok()) << stored.error;
    EXPECT_EQ(stored.value.name, "Stream_001.ser");

    const std::string ser = readFile(images + "/Stream_001.ser");
    const size_t frameBytes = size_t(kWidth) * kHeight * c.planes * (c.bitsPerPlane / 8);
    // For RAW2 a frame is 64 * 48 * 1 * 2 = 6144 bytes, so the header is followed by 30720 bytes
    // of pixels and 40 bytes of times. This is an ASSERT because the offsets below rely on it.
    ASSERT_EQ(ser.size(), kSerHeaderBytes + kFrames * frameBytes + kFrames * 8);
    EXPECT_EQ(text(ser, 0, 14), "LUCAM-RECORDER");
    EXPECT_EQ(le32(ser, 18), uint32_t(c.colour));
    EXPECT_EQ(le32(ser, 22), 0u); // little-endian samples, as the format's readers take 0
    EXPECT_EQ(le32(ser, 26), uint32_t(kWidth));
    EXPECT_EQ(le32(ser, 30), uint32_t(kHeight));
    EXPECT_EQ(le32(ser, 34), uint32_t(c.bitsPerPlane));
    EXPECT_EQ(le32(ser, 38), uint32_t(kFrames));
    EXPECT_EQ(text(ser, 42, 40), "Observer");
    EXPECT_EQ(text(ser, 82, 40), "Camera Simulator");
    EXPECT_EQ(text(ser, 122, 40), "Refractor");
    // 2024-03-05T21:07:09.123Z in 100 ns ticks since 0001-01-01.
    EXPECT_EQ(le64(ser, 170), 638452696291230000LL);
    for (int i = 0; i < kFrames; ++i) {
        const size_t at = kSerHeaderBytes + i * frameBytes;
        // Skips the 12-byte head of the bus frame. The metadata after the pixels is left out of
        // the file, or the next frame and the total size would be off.
        EXPECT_EQ(std::memcmp(ser.data() + at, frames[i].constData() + 12, frameBytes), 0) << "frame " << i;
        // The times follow the last frame, eight bytes each. Frames are 40 ms apart, which is 40 *
        // 10000 = 400000 ticks of 100 ns.
        EXPECT_EQ(le64(ser, kSerHeaderBytes + kFrames * frameBytes + i * 8),
                  638452696291230000LL + int64_t(i) * 40 * 10000)
                << "frame " << i;
    }
    EXPECT_EQ(stored.value.bytes, int64_t(ser.size()));
    EXPECT_EQ(stored.value.crc32, crcOf(ser)); // kept while writing, the head written last included
    EXPECT_EQ(storage.files().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Containers, SerTest,
                         testing::Values(SerCase{"RAW2", "INSTRUME=Camera Simulator;", 0, 16, 1},
                                         SerCase{"RAW2", "BAYERPAT=RGGB;XBAYROFF=0;", 8, 16, 1},
                                         SerCase{"RAW1", "BAYERPAT=BGGR;", 11, 8, 1},
                                         SerCase{"RAW3", "BAYERPAT=RGGB;", 100, 8, 3}),
                         [](const testing::TestParamInfo<SerCase> &info) {
                             // Test names must be unique, and two rows share RAW2, so the colour
                             // is added: RAW2_0 and RAW2_8.
                             return std::string(info.param.signature) + "_" + std::to_string(info.param.colour);
                         });

QByteArray jpegOf(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

struct Chunk
{
    std::string id;
    size_t data; // where its data begins
    uint32_t size;
};

// The chunks of a RIFF list's body [begin, end), descending into nothing.
std::vector<Chunk> chunksOf(const std::string &bytes, size_t begin, size_t end)
{
    std::vector<Chunk> chunks;
    for (size_t at = begin; at + 8 <= end;) {
        const Chunk chunk{bytes.substr(at, 4), at + 8, le32(bytes, at + 4)};
        chunks.push_back(chunk);
        // RIFF chunks start at even offsets, and the pad byte isn't counted in the size: a chunk
        // of 7 bytes is followed by the next header 8 bytes after its data begins.
        at = chunk.data + chunk.size + (chunk.size & 1);
    }
    return chunks;
}

TEST_F(ContainerTest, AviHoldsEveryJpegFrameWithItsIndex)
{
    constexpr int kFrames = 7;
    Storage storage(data, images);
    // The nominal half second per frame must not show in the result: the frames come 100 ms apart,
    // and the header is expected to say 100000 µs.
    AviWriter writer(newFile(storage), 0.5);
    std::vector<QByteArray> frames;
    for (int i = 0; i < kFrames; ++i) {
        // Each frame gets its own hue, from 0 to 240, so frames in the wrong order would differ in
        // their bytes.
        frames.push_back(jpegOf(64, 48, QColor::fromHsv(i * 40, 200, 200)));
        ASSERT_TRUE(writer.add(frames.back(), kStartMs + i * 100).ok());
    }
    EXPECT_FALSE(writer.add(jpegOf(32, 48, Qt::red), kStartMs + 800).ok());
    EXPECT_FALSE(writer.add(QByteArray("not a jpeg"), kStartMs + 800).ok());
    ASSERT_TRUE(writer.finish().ok());
    const Result<StoredFile> stored =
            storage.commit(writer.file(), "Movie_XXX", ".avi", writer.firstFrameMs(), 1, 0, nullptr);
    ASSERT_TRUE(stored.ok()) << stored.error;
    const std::string avi = readFile(images + "/" + stored.value.name);
    EXPECT_EQ(stored.value.name, "Movie_001.avi");
    EXPECT_EQ(stored.value.crc32, crcOf(avi));

    ASSERT_GE(avi.size(), kAviHeadBytes);
    ASSERT_EQ(avi.substr(0, 4), "RIFF");
    // The RIFF size leaves out the 4-byte tag and the size field itself, hence the 8.
    EXPECT_EQ(le32(avi, 4), avi.size() - 8);
    ASSERT_EQ(avi.substr(8, 4), "AVI ");
    const std::vector<Chunk> top = chunksOf(avi, 12, avi.size());
    ASSERT_EQ(top.size(), 3u);
    ASSERT_EQ(top[0].id, "LIST");
    ASSERT_EQ(avi.substr(top[0].data, 4), "hdrl");
    ASSERT_EQ(top[1].id, "LIST");
    ASSERT_EQ(avi.substr(top[1].data, 4), "movi");
    ASSERT_EQ(top[2].id, "idx1");

    // The first four bytes of a LIST are its type, so its chunks begin 4 bytes into the data.
    const std::vector<Chunk> hdrl = chunksOf(avi, top[0].data + 4, top[0].data + top[0].size);
    ASSERT_EQ(hdrl.size(), 2u);
    ASSERT_EQ(hdrl[0].id, "avih");
    const size_t avih = hdrl[0].data;
    EXPECT_EQ(le32(avi, avih), 100000u);           // µs per frame, from the frames' times
    EXPECT_EQ(le32(avi, avih + 12) & 0x10, 0x10u); // has an index
    EXPECT_EQ(le32(avi, avih + 16), uint32_t(kFrames));
    EXPECT_EQ(le32(avi, avih + 24), 1u); // streams
    EXPECT_EQ(le32(avi, avih + 32), 64u);
    EXPECT_EQ(le32(avi, avih + 36), 48u);
    ASSERT_EQ(hdrl[1].id, "LIST");
    ASSERT_EQ(avi.substr(hdrl[1].data, 4), "strl");
    const std::vector<Chunk> strl = chunksOf(avi, hdrl[1].data + 4, hdrl[1].data + hdrl[1].size);
    ASSERT_EQ(strl.size(), 2u);
    ASSERT_EQ(strl[0].id, "strh");
    EXPECT_EQ(avi.substr(strl[0].data, 4), "vids");
    EXPECT_EQ(avi.substr(strl[0].data + 4, 4), "MJPG");
    EXPECT_EQ(double(le32(avi, strl[0].data + 24)) / le32(avi, strl[0].data + 20), 10.0); // rate / scale
    EXPECT_EQ(le32(avi, strl[0].data + 32), uint32_t(kFrames));                           // length
    ASSERT_EQ(strl[1].id, "strf");
    EXPECT_EQ(le32(avi, strl[1].data + 4), 64u);
    EXPECT_EQ(le32(avi, strl[1].data + 8), 48u);
    EXPECT_EQ(avi.substr(strl[1].data + 16, 4), "MJPG");

    const size_t moviType = top[1].data;
    const std::vector<Chunk> movi = chunksOf(avi, moviType + 4, top[1].data + top[1].size);
    ASSERT_EQ(movi.size(), size_t(kFrames));
    ASSERT_EQ(top[2].size, kFrames * 16u);
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(movi[i].id, "00dc");
        const std::string chunk = avi.substr(movi[i].data, movi[i].size);
        EXPECT_EQ(chunk, frames[i].toStdString()) << "frame " << i;
        const QImage decoded = QImage::fromData(QByteArray(chunk.data(), qsizetype(chunk.size())), "JPEG");
        EXPECT_EQ(decoded.size(), QSize(64, 48)) << "frame " << i;
        // The index entry points at the same chunk, counting from the 'movi' type.
        const size_t entry = top[2].data + i * 16;
        EXPECT_EQ(avi.substr(entry, 4), "00dc");
        EXPECT_EQ(le32(avi, entry + 4) & 0x10, 0x10u); // key frame
        // Index offsets point at the chunk header, so 8 more bytes lead to its data. The first
        // frame has offset 4: the header follows the 4-byte type, and 4 + 8 = 12 is where its data
        // begins.
        EXPECT_EQ(moviType + le32(avi, entry + 8) + 8, movi[i].data) << "frame " << i;
        EXPECT_EQ(le32(avi, entry + 12), movi[i].size) << "frame " << i;
    }
}

// A single frame leaves no interval to measure, so the 0.25 s given to the writer becomes 250000
// µs per frame.
TEST_F(ContainerTest, AviOfOneFrameTakesTheNominalRate)
{
    Storage storage(data, images);
    AviWriter writer(newFile(storage), 0.25);
    ASSERT_TRUE(writer.add(jpegOf(16, 16, Qt::blue), kStartMs).ok());
    ASSERT_TRUE(writer.finish().ok());
    ASSERT_TRUE(storage.commit(writer.file(), "One_XXX", ".avi", kStartMs, 1, 0, nullptr).ok());
    const std::string avi = readFile(images + "/One_001.avi");
    // Offset 32 is the first field of 'avih': 12 bytes of RIFF head, 8 of LIST header, 4 for
    // 'hdrl' and 8 of chunk header.
    EXPECT_EQ(le32(avi, 32), 250000u);
}

TEST_F(ContainerTest, AnAbandonedRecordingLeavesNothing)
{
    Storage storage(data, images);
    {
        // Neither writer is finished or committed; leaving this scope destroys both, and that has
        // to remove their temporaries.
        SerWriter ser(newFile(storage), {});
        ASSERT_TRUE(ser.add(rawFrame("RAW2", 8, 8, 0, ""), kStartMs).ok());
        AviWriter avi(newFile(storage), 1);
        ASSERT_TRUE(avi.add(jpegOf(8, 8, Qt::green), kStartMs).ok());
        EXPECT_EQ(entries(images).size(), 2u); // two temporaries while they record
    }
    EXPECT_TRUE(entries(images).empty());
    // Nor does one that finished without frames.
    SerWriter empty(newFile(storage), {});
    // The folder is checked while the writer still lives, so the temporary has to be gone after
    // the refused finish, without waiting for the destructor.
    EXPECT_FALSE(empty.finish().ok());
    EXPECT_TRUE(entries(images).empty());
}

TEST(Containers, JpegSizeComesFromTheFrameHeader)
{
    // Width and height are unequal, so a swapped pair would be noticed.
    const Result<JpegSize> size = jpegSize(jpegOf(123, 45, Qt::white));
    ASSERT_TRUE(size.ok()) << size.error;
    EXPECT_EQ(size.value.width, 123);
    EXPECT_EQ(size.value.height, 45);
    const QByteArray cut = jpegOf(123, 45, Qt::white).left(20);
    EXPECT_FALSE(jpegSize(cut).ok());
    // A start marker followed at once by an end marker: a well-formed beginning, but no frame
    // header to take a size from.
    EXPECT_FALSE(jpegSize(QByteArray("\xff\xd8\xff\xd9", 4)).ok());
    EXPECT_FALSE(jpegSize(QByteArray()).ok());
}

} // namespace
