/*
 * Edits the primary header of a FITS file held in memory. The header is a row of 80-byte cards
 * filling whole 2880-byte blocks: withHeaderCards() finds END, replaces or appends cards, writes
 * END and the padding anew and copies the data behind them unchanged. fitsString() and
 * fitsNumber() make the values a HeaderCard carries, and cardText() lays a card out at its exact
 * width.
 */
#include "modules/agents/imager/FitsHeader.h"

#include <cstdio>

namespace velnor::agents::imager {

namespace {

constexpr qsizetype kCard = 80;
constexpr qsizetype kBlock = 2880;

std::string keywordOf(const char *card)
{
    std::string keyword(card, 8);
    // For a blank keyword find_last_not_of() gives npos, and npos + 1 wraps to 0, so the result is
    // empty.
    keyword.erase(keyword.find_last_not_of(' ') + 1);
    return keyword;
}

std::string cardText(const HeaderCard &card)
{
    std::string text = card.keyword;
    text.resize(8, ' ');
    text += "= ";
    if (!card.value.empty() && card.value.front() == '\'') {
        text += card.value;
    } else {
        // Fixed format: a number ends in column 30.
        if (card.value.size() < 20)
            text += std::string(20 - card.value.size(), ' ');
        // The ten characters before the value and these 20 make 30: "12.5" gets 16 blanks in
        // front.
        text += card.value;
    }
    if (!card.comment.empty() && text.size() + 3 < size_t(kCard))
        text += " / " + card.comment;
    // Cuts a long comment as well as padding a short card, since withHeaderCards() copies exactly
    // kCard bytes.
    text.resize(size_t(kCard), ' ');
    return text;
}

} // namespace

std::string fitsString(const std::string &text)
{
    std::string inside;
    // 68 characters and the two quotes fill the 70 columns left after the keyword and "= ".
    // Doubled quotes count as two.
    for (size_t i = 0; i < text.size() && inside.size() < 68; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // One "?" for a whole UTF-8 sequence: its continuation bytes are passed over.
            inside += '?';
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
                ++i;
        } else if (c < 0x20 || c == 0x7F) {
            inside += '?';
        } else if (c == '\'') {
            // A pair is kept whole or left out, because half of one would close the string early.
            if (inside.size() + 2 > 68)
                break;
            inside += "''";
        } else {
            inside += char(c);
        }
    }
    if (inside.size() < 8)
        inside.resize(8, ' ');
    return "'" + inside + "'";
}

std::string fitsNumber(double value, int decimals)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::optional<QByteArray> withHeaderCards(const QByteArray &fits, const std::vector<HeaderCard> &cards)
{
    if (fits.size() < kBlock || !fits.startsWith("SIMPLE  ="))
        return std::nullopt;
    qsizetype end = -1;
    for (qsizetype at = 0; at + kCard <= fits.size(); at += kCard)
        if (keywordOf(fits.constData() + at) == "END") {
            end = at / kCard;
            break;
        }
    if (end < 0)
        return std::nullopt;
    // Rounded up with END counted in: END as card 35 gives 2880 bytes, as card 36 it gives 5760.
    const qsizetype headerBytes = ((end + 1) * kCard + kBlock - 1) / kBlock * kBlock;
    if (headerBytes > fits.size())
        return std::nullopt;

    QByteArray header = fits.left(end * kCard);
    std::vector<std::string> added;
    for (const HeaderCard &card : cards) {
        const std::string text = cardText(card);
        bool replaced = false;
        // Only the first card with this keyword and a "= " is replaced, so COMMENT or HISTORY text
        // stays.
        for (qsizetype at = 0; at < header.size() && !replaced; at += kCard)
            if (keywordOf(header.constData() + at) == card.keyword && header.mid(at + 8, 2) == "= ") {
                header.replace(at, kCard, text.data(), kCard);
                replaced = true;
            }
        if (!replaced)
            added.push_back(text);
    }
    for (const std::string &text : added)
        header.append(text.data(), kCard);
    std::string endCard = "END";
    endCard.resize(size_t(kCard), ' ');
    header.append(endCard.data(), kCard);
    const qsizetype padded = (header.size() + kBlock - 1) / kBlock * kBlock;
    header.reserve(padded + fits.size() - headerBytes); // one allocation for a frame of any size
    header.append(padded - header.size(), ' ');
    header.append(fits.constData() + headerBytes, fits.size() - headerBytes);
    return header;
}

FrameBytesPtr withHeaderCards(const FrameBytesPtr &bytes, const std::vector<HeaderCard> &cards)
{
    if (!bytes || cards.empty())
        return bytes;
    // The view copies nothing and is valid only while `bytes` lives, which the caller's reference
    // ensures here.
    const QByteArray view =
            QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
    std::optional<QByteArray> edited = withHeaderCards(view, cards);
    if (!edited)
        return bytes;
    // The frame points into this array, so the array is moved to shared ownership first and does
    // not end with the function.
    const auto owner = std::make_shared<const QByteArray>(std::move(*edited));
    return std::make_shared<const FrameBytes>(owner, reinterpret_cast<const uint8_t *>(owner->constData()),
                                              size_t(owner->size()));
}

} // namespace velnor::agents::imager
