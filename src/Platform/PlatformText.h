#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QStringView>

// The words of texts that name the Mac or its keys, as this platform says them. Every view that
// shows such a text passes it through here; tests compare against this table.
namespace PlatformText {

struct Phrase {
    QString mac;  // as the Mac version writes it; "N" stands for a whole number
    QString here; // as shown on this platform
};

// The phrases, longest first, so that no phrase is replaced inside a longer one.
const QList<Phrase>& table();

// `macText` with every phrase of the table replaced (unchanged on the Mac).
QString text(const QString& macText);

// A key combination as the platform writes it ("Ctrl+Shift+E" here, "⇧⌘E" on the Mac).
QString keys(const QKeySequence& sequence);
// The same from the Mac's key signs: "⌘N", "⇧⌘E", "⌘↩", "⌥Space", "⌘,"; Command is Ctrl here.
QKeySequence sequence(QStringView macSigns);
QString keysFromSigns(QStringView macSigns);

} // namespace PlatformText
