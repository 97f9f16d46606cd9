#pragma once

// A plain INDI XML reader for tests that speak to Debian's indiserver over a socket: the stream
// has no common root, so it is read inside an element of its own. Keeps what tests wait for: the
// properties defined ("device.property"), every element's message, and the last BLOB decoded.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

namespace testsupport {

struct IndiStream
{
    QXmlStreamReader reader;
    QSet<QString> defined;
    QStringList messages;
    QByteArray frame;
    QString frameFormat;
    // A BLOB's text arrives over many reads.
    bool inBlob = false;
    QString blobFormat, blobText;

    IndiStream() { reader.addData("<stream>"); }

    void feed(const QByteArray &bytes)
    {
        reader.addData(bytes);
        // PrematureEndOfDocument at the end of what came only means "more to come".
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                const QString n = reader.name().toString();
                const auto attributes = reader.attributes();
                if (n.startsWith(QLatin1String("def")) && n.endsWith(QLatin1String("Vector")))
                    defined.insert(attributes.value("device").toString() + QLatin1Char('.') +
                                   attributes.value("name").toString());
                if (attributes.hasAttribute("message"))
                    messages << attributes.value("message").toString();
                if (n == QLatin1String("oneBLOB")) {
                    inBlob = true;
                    blobFormat = attributes.value("format").toString();
                    blobText.clear();
                }
            } else if (token == QXmlStreamReader::Characters && inBlob) {
                blobText += reader.text();
            } else if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("oneBLOB")) {
                inBlob = false;
                frame = QByteArray::fromBase64(blobText.toLatin1());
                frameFormat = blobFormat;
            }
        }
    }
};

} // namespace testsupport
