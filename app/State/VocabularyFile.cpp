/*
 * Imports and exports the personal vocabulary as UTF-8 text, one term a line. importFrom reads at
 * most one byte past maxBytes through readBytes, then splits and decodes the lines through
 * decodeLines. It normalises and checks each term, counting blank, over-long, invalid, duplicate
 * and over-capacity lines in a VocabularyImport, and summary turns those counts into one sentence.
 * exportTo writes each term followed by a line break through QSaveFile, so a failed write leaves
 * any earlier file untouched. Failures come back as a VocabularyFileError carrying a message for
 * the user.
 */
#include "app/State/VocabularyFile.hpp"

#include "app/State/VocabularyTerm.hpp"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>

namespace quillo::app {

namespace {

QString quoted(const QString& path) {
    // Shows only the file name between curly quotes, not the whole path.
    return QStringLiteral("\u201c%1\u201d").arg(QFileInfo(path).fileName());
}

QString counted(int count, const char* one, const char* many) {
    // Example: counted(1, "term", "terms") gives "1 term", and a count of 3 gives "3 terms".
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

// "a", "a and b", "a, b and c".
QString listed(const QStringList& parts) {
    if (parts.size() <= 1) {
        // An empty list gives an empty string, since value(0) falls back to a default QString.
        return parts.value(0);
    }
    return parts.first(parts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           parts.last();
}

Expected<QByteArray, VocabularyFileError> readBytes(const QString& path) {
    // A folder is checked first, so the message says so rather than giving a generic open error.
    if (QFileInfo(path).isDir()) {
        return Unexpected{VocabularyFileError{
            QStringLiteral("%1 is a folder, not a vocabulary list.").arg(quoted(path))}};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Unexpected{VocabularyFileError{
            QStringLiteral("Cannot read %1: %2.").arg(quoted(path), file.errorString())}};
    }
    // Read one byte past the limit rather than trust the size: a pipe reports none.
    QByteArray bytes = file.read(VocabularyFile::maxBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        return Unexpected{VocabularyFileError{
            QStringLiteral("Cannot read %1: %2.").arg(quoted(path), file.errorString())}};
    }
    // Getting back more bytes than maxBytes proves the file is over the limit, whatever size it
    // reports.
    if (bytes.size() > VocabularyFile::maxBytes) {
        return Unexpected{VocabularyFileError{
            QStringLiteral("%1 is larger than 1 MB, too large for a vocabulary list.")
                .arg(quoted(path))}};
    }
    return bytes;
}

// The file's lines as text; an error names the first line that is not UTF-8.
Expected<QStringList, VocabularyFileError> decodeLines(const QString& path, QByteArray bytes) {
    // A NUL byte is taken as a sign that the file is not text at all, before any line is decoded.
    if (bytes.contains('\0')) {
        return Unexpected{VocabularyFileError{
            QStringLiteral("%1 is not a text file: a vocabulary list is UTF-8 text, one term a "
                           "line.")
                .arg(quoted(path))}};
    }
    // A leading UTF-8 byte-order mark is dropped so it does not become part of the first term.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    QStringList lines;
    // An empty file, or one holding only the mark, gives no lines rather than one blank line.
    if (bytes.isEmpty()) {
        return lines;
    }
    const auto raw = bytes.split('\n');
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QByteArray line = raw[i];
        // For Windows line ends, the carriage return left before each line feed is cut.
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        // A fresh stateless decoder for each line ties an error to that line alone; the line is
        // reported as i + 1, counting from one.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(line);
        if (decoder.hasError()) {
            return Unexpected{VocabularyFileError{
                QStringLiteral("%1 is not UTF-8 text (line %2): save the list as UTF-8 and try "
                               "again.")
                    .arg(quoted(path))
                    .arg(i + 1)}};
        }
        lines.append(std::move(text));
    }
    // The line break that ends the last line opens no line of its own.
    if (lines.size() > 1 && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

} // namespace

QString VocabularyImport::summary() const {
    // Example: 2 added, 1 duplicate and 3 blank lines read "Added 2 terms; 1 duplicate and 3 blank
    // lines skipped."
    QString text = added.isEmpty() ? QStringLiteral("No terms added")
                                   : QStringLiteral("Added ") +
                                         counted(static_cast<int>(added.size()), "term", "terms");
    QStringList skipped;
    if (duplicates > 0) {
        skipped << counted(duplicates, "duplicate", "duplicates");
    }
    if (blankLines > 0) {
        skipped << counted(blankLines, "blank line", "blank lines");
    }
    if (tooLong > 0) {
        skipped << counted(tooLong, "line", "lines") +
                       QStringLiteral(" longer than %1 characters").arg(VocabularyTerm::maxLength);
    }
    if (invalid > 0) {
        skipped << counted(invalid, "line", "lines") + QStringLiteral(" with control characters");
    }
    if (!skipped.isEmpty()) {
        text += QStringLiteral("; ") + listed(skipped) + QStringLiteral(" skipped");
    }
    text += QLatin1Char('.');
    // Terms refused for lack of room get a sentence of their own after the full stop.
    if (overLimit > 0) {
        text += QStringLiteral(" %1 not added: the vocabulary is full.")
                    .arg(counted(overLimit, "term", "terms"));
    }
    return text;
}

Expected<VocabularyImport, VocabularyFileError>
VocabularyFile::importFrom(const QString& path, const QStringList& existing, qsizetype capacity) {
    auto bytes = readBytes(path);
    if (!bytes) {
        return Unexpected{std::move(bytes).error()};
    }
    auto lines = decodeLines(path, std::move(*bytes));
    if (!lines) {
        return Unexpected{std::move(lines).error()};
    }
    VocabularyImport result;
    // A term is known if VocabularyTerm::same matches it against the existing list or against a
    // term already taken from this file, so repeats within the file count as duplicates too.
    const auto known = [&](const QString& term) {
        const auto same = [&](const QString& other) { return VocabularyTerm::same(term, other); };
        return std::ranges::any_of(existing, same) || std::ranges::any_of(result.added, same);
    };
    for (const QString& line : std::as_const(*lines)) {
        // Checks and comparisons both see the normalised text, not the raw line.
        const QString term = VocabularyTerm::normalised(line);
        switch (VocabularyTerm::check(term)) {
        case VocabularyTerm::Problem::blank:
            ++result.blankLines;
            continue;
        case VocabularyTerm::Problem::tooLong:
            ++result.tooLong;
            continue;
        case VocabularyTerm::Problem::invalid:
            ++result.invalid;
            continue;
        case VocabularyTerm::Problem::none:
            break;
        }
        // Duplicates are tested before room, so a known term counts as a duplicate even once the
        // list is full.
        if (known(term)) {
            ++result.duplicates;
        } else if (existing.size() + result.added.size() >= capacity) {
            ++result.overLimit;
        } else {
            result.added.append(term);
        }
    }
    return result;
}

Expected<void, VocabularyFileError> VocabularyFile::exportTo(const QString& path,
                                                             const QStringList& terms) {
    const auto failed = [&](const QString& reason) {
        return Unexpected{
            VocabularyFileError{QStringLiteral("Cannot write %1: %2.").arg(quoted(path), reason)}};
    };
    // A folder path is refused up front with a plainer reason than opening it would give.
    if (QFileInfo(path).isDir()) {
        return failed(QStringLiteral("it is a folder"));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return failed(file.errorString());
    }
    QByteArray text;
    for (const QString& term : terms) {
        // Every term, the last included, ends with a line break, which decodeLines drops when the
        // file is read back.
        text += term.toUtf8();
        text += '\n';
    }
    // The error text is taken before cancelWriting, and cancelling keeps commit from putting
    // partial text in place of the target.
    if (file.write(text) != text.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    if (!file.commit()) {
        return failed(file.errorString());
    }
    // An empty term list still commits, leaving an empty file.
    return {};
}

} // namespace quillo::app
