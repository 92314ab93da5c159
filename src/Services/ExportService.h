#pragma once

#include "Models/Conversation.h"

#include <QString>
#include <functional>

// Writes one conversation to a file the user picks: Markdown with reasoning and reply
// figures, or a PDF of the turns only.
class ExportService {
public:
    ExportService() = delete;

    // Asks the user where to save: gets the suggested file name and a file-dialog name
    // filter, returns the chosen path or an empty text when the user cancels.
    using SaveLocation = std::function<QString(const QString& suggestedName, const QString& nameFilter)>;

    static QString markdown(const Conversation& conversation);

    // Nothing is reported when the user cancels or the file cannot be written.
    static void exportMarkdown(const Conversation& conversation, const SaveLocation& chooseLocation);
    static void exportPDF(const Conversation& conversation, const SaveLocation& chooseLocation);

    // The title as a file-name stem: characters that file systems refuse become "-",
    // an empty title becomes "Conversation".
    static QString sanitizedFileName(const QString& title);

    // Both write the whole file or leave what was there; false when it could not be written.
    static bool writeMarkdown(const Conversation& conversation, const QString& path);
    static bool writePDF(const Conversation& conversation, const QString& path);

    // "_42.4 tok/s · 128 tokens · 0.5s to first token_", in the C locale whatever the user's.
    static QString statisticsLine(const MessageStats& stats);
};
