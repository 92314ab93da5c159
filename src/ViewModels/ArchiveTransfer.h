#pragma once

#include <QPointer>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class AppModel;

// Export and import of the conversation archive for the application model. The file work
// (reading, decoding, encoding, writing) runs off the main thread, so the window stays
// responsive; the results are applied on the main thread to the list as it stands then, so a
// reply that streams meanwhile keeps every change it made. Imports run one at a time, in the
// order they were asked for. Call on the main thread.
namespace ArchiveTransfer {

// Writes every conversation, in list order, to `path` by an atomic replace; false when nothing
// was written (the file that was there stays).
QCoro::Task<bool> exportAll(QPointer<AppModel> app, QString path);

// Adds the archive's conversations whose ids the list does not hold yet, writes each one's file,
// and sorts the list newest first. Gives the sentence to show: the count imported (and, when a
// file could not be written, that the ones from it on were not), or that the file is not an
// archive; nullopt when the file cannot be read at all (a missing file, a
// folder, a pipe or device, a file over the size cap), which is not reported.
QCoro::Task<std::optional<QString>> importConversations(QPointer<AppModel> app, QString path);

} // namespace ArchiveTransfer
