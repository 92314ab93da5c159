#include "Services/ExportService.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimeZone>
#include <array>
#include <charconv>
#include <unicode/udat.h>
#include <unicode/udatpg.h>

namespace {

const QString middleDot = QString(QChar(0x00B7));

// A date in the user's locale and time zone, in the pattern ICU picks for the skeleton.
QString formatDate(const QDateTime& when, const char16_t* skeleton) {
    QByteArray locale = QLocale().name().toUtf8();
    if (locale == "C")
        locale = "en_US_POSIX";
    const QString zone = QString::fromUtf8(QTimeZone::systemTimeZoneId());

    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 128> pattern{};
    UDateTimePatternGenerator* generator = udatpg_open(locale.constData(), &status);
    const int32_t patternLength =
        udatpg_getBestPattern(generator, skeleton, -1, pattern.data(), int32_t(pattern.size()), &status);
    udatpg_close(generator);

    const auto* zoneID = zone.isEmpty() ? nullptr : reinterpret_cast<const UChar*>(zone.utf16());
    UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.constData(), zoneID,
                                    int32_t(zone.size()), pattern.data(), patternLength, &status);
    std::array<UChar, 256> text{};
    const int32_t length = udat_format(format, UDate(when.toMSecsSinceEpoch()), text.data(),
                                       int32_t(text.size()), nullptr, &status);
    udat_close(format);
    if (U_FAILURE(status))
        return QLocale().toString(when, QLocale::ShortFormat);
    return QString::fromUtf16(text.data(), length);
}

// One decimal, rounded as printf does in the C locale.
QString fixedOneDecimal(double value) {
    std::array<char, 400> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

QString speaker(Message::Role role) {
    return role == Message::Role::user ? QStringLiteral("You") : QStringLiteral("Assistant");
}

QString nameFilterForSuffix(const QString& suffix, const QString& fallbackMime) {
    const QMimeDatabase database;
    QMimeType type =
        database.mimeTypeForFile(QStringLiteral("file.") + suffix, QMimeDatabase::MatchExtension);
    if (type.isDefault())
        type = database.mimeTypeForName(fallbackMime);
    return type.filterString();
}

// Fonts of the PDF, in points. Emoji come from an outline font: the PDF writer cannot embed
// colour bitmap glyphs, which would come out blank and without their text. The system
// font's name may be an alias ("Sans Serif") that matches no family itself, and then the
// emoji font would win for digits and spaces: name the family it resolves to instead.
QFont pdfFont(qreal points, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setFamilies({QFontInfo(font).family(), QStringLiteral("Symbola")});
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

constexpr qreal pageWidth = 612;
constexpr qreal pageHeight = 792;
constexpr qreal margin = 54;
constexpr int unitsPerPoint = 10; // layout at 720 dpi keeps glyph positions fine-grained

} // namespace

QString ExportService::statisticsLine(const MessageStats& stats) {
    return u'_' + fixedOneDecimal(stats.tokensPerSecond) + QStringLiteral(" tok/s ") + middleDot + u' ' +
           QString::number(stats.generationTokenCount) + QStringLiteral(" tokens ") + middleDot + u' ' +
           fixedOneDecimal(stats.timeToFirstToken) + QStringLiteral("s to first token_");
}

QString ExportService::markdown(const Conversation& conversation) {
    QStringList lines;
    lines << QStringLiteral("# ") + conversation.title << QString();
    lines << QStringLiteral("_Exported from Orvik Local ") + middleDot + u' ' +
                 formatDate(conversation.updatedAt, u"yMMMdjmm") + u'_';
    if (conversation.modelID)
        lines << QStringLiteral("_Model: ") + *conversation.modelID + u'_';
    lines << QString();
    if (conversation.systemPrompt && !conversation.systemPrompt->isEmpty())
        lines << QStringLiteral("> **System:** ") + *conversation.systemPrompt << QString();

    for (const Message& message : conversation.messages) {
        if (message.role == Message::Role::system)
            continue;
        lines << QStringLiteral("## ") + speaker(message.role) << QString();
        if (message.thinking && !message.thinking->isEmpty()) {
            lines << QStringLiteral("<details><summary>Thinking</summary>") << QString() << *message.thinking
                  << QString() << QStringLiteral("</details>") << QString();
        }
        lines << message.content;
        if (message.stats)
            lines << QString() << statisticsLine(*message.stats);
        lines << QString();
    }
    return lines.join(u'\n');
}

QString ExportService::sanitizedFileName(const QString& title) {
    static const QString refused = QStringLiteral("/\\:?%*|\"<>");
    QString stem = title;
    for (QChar& c : stem) {
        // Control characters are refused or troublesome on some file systems too.
        if (refused.contains(c) || c.category() == QChar::Other_Control)
            c = u'-';
    }
    return stem.isEmpty() ? QStringLiteral("Conversation") : stem;
}

bool ExportService::writeMarkdown(const Conversation& conversation, const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(markdown(conversation).toUtf8());
    return file.commit();
}

bool ExportService::writePDF(const Conversation& conversation, const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;

    QPdfWriter writer(&file);
    writer.setPageSize(
        QPageSize(QSizeF(pageWidth, pageHeight), QPageSize::Point, QString(), QPageSize::ExactMatch));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    writer.setResolution(72 * unitsPerPoint);
    writer.setCreator(QString());

    const qreal k = unitsPerPoint;
    const QSizeF frame((pageWidth - 2 * margin) * k, (pageHeight - 2 * margin) * k);

    QTextDocument document;
    document.documentLayout()->setPaintDevice(&writer);
    document.setDocumentMargin(0);
    document.setPageSize(frame);

    QTextCharFormat title;
    title.setFont(pdfFont(18, QFont::DemiBold));
    QTextCharFormat note;
    note.setFont(pdfFont(9, QFont::Normal));
    // Paper is white: the light appearance's secondary label colour.
    note.setForeground(QColor(0, 0, 0, 128));
    QTextCharFormat heading;
    heading.setFont(pdfFont(11, QFont::DemiBold));
    QTextCharFormat body;
    body.setFont(pdfFont(11, QFont::Normal));

    // Plain text only: nothing in a conversation is read as markup.
    QTextCursor cursor(&document);
    cursor.insertText(conversation.title + u'\n', title);
    cursor.insertText(QStringLiteral("Exported from Orvik Local ") + middleDot + u' ' +
                          formatDate(conversation.updatedAt, u"yMdjmm"),
                      note);
    bool first = true;
    for (const Message& message : conversation.messages) {
        if (message.role == Message::Role::system)
            continue;
        // The separator goes before each turn so that no page holds only trailing line feeds.
        cursor.insertText(QStringLiteral("\n\n"), first ? note : body);
        first = false;
        cursor.insertText(speaker(message.role) + u'\n', heading);
        cursor.insertText(message.content, body);
    }

    // Each line goes on the page that holds it. The document layout's own drawing would also
    // put the line just above a page into that page's content, hidden by the clip but still
    // there as text.
    struct PlacedLine {
        QTextLine line;
        QPointF origin;
    };
    QList<QList<PlacedLine>> pages(qMax(1, document.pageCount()));
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const qreal middle = layout->position().y() + line.y() + line.height() / 2;
            const qsizetype page = qBound<qsizetype>(0, qsizetype(middle / frame.height()), pages.size() - 1);
            pages[page].append({line, layout->position()});
        }
    }

    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    painter.setPen(Qt::black);
    for (qsizetype page = 0; page < pages.size(); ++page) {
        if (page > 0)
            writer.newPage();
        painter.save();
        painter.translate(margin * k, margin * k - page * frame.height());
        for (const PlacedLine& placed : pages.at(page))
            placed.line.draw(&painter, placed.origin);
        painter.restore();
    }
    if (!painter.end())
        return false;
    return file.commit();
}

void ExportService::exportMarkdown(const Conversation& conversation, const SaveLocation& chooseLocation) {
    const QString path =
        chooseLocation(sanitizedFileName(conversation.title) + QStringLiteral(".md"),
                       nameFilterForSuffix(QStringLiteral("md"), QStringLiteral("text/plain")));
    if (!path.isEmpty())
        writeMarkdown(conversation, path);
}

void ExportService::exportPDF(const Conversation& conversation, const SaveLocation& chooseLocation) {
    const QString path =
        chooseLocation(sanitizedFileName(conversation.title) + QStringLiteral(".pdf"),
                       nameFilterForSuffix(QStringLiteral("pdf"), QStringLiteral("application/pdf")));
    if (!path.isEmpty())
        writePDF(conversation, path);
}
