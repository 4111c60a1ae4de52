#pragma once

#include "base/Expected.hpp"

#include <QString>
#include <QStringList>

namespace quillo::app {

// Why a vocabulary list could not be read or written, as the user should read it.
struct VocabularyFileError {
    QString text;
    QString description() const { return text; }
};

// What importing a list adds to the vocabulary, and what it skipped.
struct VocabularyImport {
    QStringList added;  // the new terms, normalised, in the file's order
    int duplicates = 0; // already in the vocabulary or earlier in the file (ignoring case)
    int blankLines = 0;
    int tooLong = 0;   // longer than VocabularyTerm::maxLength
    int invalid = 0;   // holding control characters
    int overLimit = 0; // new terms left out because the vocabulary was full

    // "Added 148 terms; 3 duplicates and 2 blank lines skipped."
    QString summary() const;
};

// The personal vocabulary as a plain list: UTF-8 text, one term a line. No dialogs: the settings
// window chooses the file.
class VocabularyFile {
public:
    // Far more than a full vocabulary needs; anything bigger is not a term list.
    static constexpr qint64 maxBytes = 1024 * 1024;

    // Reads the list at `path` and works out what it adds to `existing` (terms follow
    // VocabularyTerm's rules; the vocabulary holds at most `capacity`). A file that cannot be
    // read, is larger than maxBytes, holds NUL bytes or is not UTF-8 is an error and adds
    // nothing. A byte-order mark and Windows line ends are accepted.
    static Expected<VocabularyImport, VocabularyFileError>
    importFrom(const QString& path, const QStringList& existing, qsizetype capacity);

    // Writes `terms` one a line to `path`, whole or not at all: the text goes to a temporary file
    // beside it, which replaces `path` only once everything is written.
    static Expected<void, VocabularyFileError> exportTo(const QString& path,
                                                        const QStringList& terms);
};

} // namespace quillo::app
