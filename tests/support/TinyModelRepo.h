#pragma once

// Tiny generated model folders as Hub repositories, for the download and self-test tests.

#include "support/FakeRepo.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace TestSupport {

// Every regular file under `folder`, with paths relative to it, in path order.
QList<RepoFileSpec> folderFiles(const QString& folder);

// The files of the tiny random-weight model of `architecture` (a registered architecture name):
// config, generation config, tokenizer files and safetensors weights.
QList<RepoFileSpec> tinyModelFiles(const QString& architecture, quint64 seed = 1);

// A tiny model's tokenizer and weight files with the scripted model's config.json and
// script.json, so the folder passes the installed-model rule and replies as `scriptJson` says.
QList<RepoFileSpec> scriptedModelFiles(const QByteArray& scriptJson);

} // namespace TestSupport
