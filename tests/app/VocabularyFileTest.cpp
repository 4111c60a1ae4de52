// Import and export of the personal vocabulary as a text file: what a list adds and skips, the
// files that are refused whole (leaving the vocabulary as it was), and export round trips.

#include "app/State/VocabularyFile.hpp"

#include "app/State/AppState.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Declared in the global namespace, where QString lives, so gtest's printer finds it by
// argument-dependent lookup and failures show strings in quotes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quillo::app {
namespace {

class VocabularyFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Uses EXPECT_TRUE rather than ASSERT_TRUE because ASSERT only works in functions returning
    // void. It returns the path so cases can write their file inline.
    QString write(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path(name);
    }

    QByteArray read(const QString& name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Each call builds a new AppState over the same ini file, so calling it after a change shows
    // what was actually stored.
    std::unique_ptr<AppState> loadState() const {
        return std::make_unique<AppState>(
            std::make_unique<QSettings>(path(QStringLiteral("Quillo.conf")), QSettings::IniFormat));
    }

    QTemporaryDir dir_;
};

TEST_F(VocabularyFileTest, AListAddsItsNewTermsAndCountsWhatItSkipped) {
    // The counters default to zero, so a case lists counts only up to its last nonzero one, in
    // declaration order.
    struct Case {
        const char* name;
        QByteArray file;
        QStringList existing;
        QStringList added;
        int duplicates = 0;
        int blankLines = 0;
        int tooLong = 0;
        int invalid = 0;
        int overLimit = 0;
    };
    // Exactly at the 100-character limit: this line is accepted, and the same line plus one "y" is
    // counted as too long.
    const QByteArray longest(100, 'x');
    // Worked counts: "blank lines" splits into "", "  ", "\t", "term" and "" (4 blank), and the
    // final line break opens no further line. In "duplicates", nemo matches the existing NeMo and
    // both later spellings match Kubectl, giving 3, with the file's first spelling kept.
    const std::vector<Case> cases{
        {"good list",
         "Kubernetes\nNew York Times\nkubectl\n",
         {},
         {"Kubernetes", "New York Times", "kubectl"}},
        {"no final line break", "alpha\nbeta", {}, {"alpha", "beta"}},
        {"duplicates ignore case, in the vocabulary and in the file",
         "nemo\nKubectl\nkubectl\n  KUBECTL  \n",
         {"NeMo"},
         {"Kubectl"},
         3},
        {"blank lines", "\n  \n\t\nterm\n\n", {}, {"term"}, 0, 4},
        {"whitespace inside a phrase becomes one space",
         "  New   York\tTimes  \n",
         {},
         {"New York Times"}},
        {"byte-order mark and Windows line ends",
         "\xEF\xBB\xBF"
         "alpha\r\nbeta\r\n",
         {},
         {"alpha", "beta"}},
        {"non-ASCII terms",
         "Zoë Saldaña\n東京タワー\nΣΊΣΥΦΟΣ\n",
         {},
         {"Zoë Saldaña", "東京タワー", "ΣΊΣΥΦΟΣ"}},
        {"too long: over 100 characters",
         longest + "\n" + longest + "y\n",
         {},
         {QString(longest)},
         0,
         0,
         1},
        {"control characters", "bad\x01term\nfine\x7f\ngood\n", {}, {"good"}, 0, 0, 0, 2},
        {"empty file", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The existing list and the cap are passed in; importFrom only reports what it would add.
        const auto result = VocabularyFile::importFrom(write(QStringLiteral("list.txt"), c.file),
                                                       c.existing, AppState::maxVocabularyTerms);
        // ASSERT inside the loop ends the whole test at the first failing case and prints the
        // error description.
        ASSERT_TRUE(result.hasValue()) << result.error().description().toStdString();
        EXPECT_EQ(result->added, c.added);
        EXPECT_EQ(result->duplicates, c.duplicates);
        EXPECT_EQ(result->blankLines, c.blankLines);
        EXPECT_EQ(result->tooLong, c.tooLong);
        EXPECT_EQ(result->invalid, c.invalid);
        EXPECT_EQ(result->overLimit, c.overLimit);
    }
}

// The vocabulary holds 150 terms: a list adds what fits and says how many it left out.
TEST_F(VocabularyFileTest, AFullVocabularyTakesWhatFitsAndTheSummarySaysSo) {
    QStringList existing;
    // 149 of 150 slots are filled, leaving room for exactly one term.
    for (int i = 0; i < 149; ++i) {
        existing << QStringLiteral("term %1").arg(i);
    }
    const auto result = VocabularyFile::importFrom(
        write(QStringLiteral("list.txt"), "one\nterm 3\ntwo\n\nthree\n"), existing, 150);
    ASSERT_TRUE(result.hasValue());
    EXPECT_EQ(result->added, QStringList{"one"});
    EXPECT_EQ(result->overLimit, 2);
    // Singular forms appear for counts of one. The full-vocabulary notice is a separate sentence
    // after the skipped counts.
    EXPECT_EQ(result->summary(), "Added 1 term; 1 duplicate and 1 blank line skipped. 2 terms not "
                                 "added: the vocabulary is full.");

    VocabularyImport many;
    for (int i = 0; i < 148; ++i) {
        many.added << QStringLiteral("t%1").arg(i);
    }
    many.duplicates = 3;
    many.blankLines = 2;
    EXPECT_EQ(many.summary(), "Added 148 terms; 3 duplicates and 2 blank lines skipped.");
    // Aggregate order is added, duplicates, blankLines, tooLong, invalid, overLimit. Zero counts
    // are left out of the sentence, and an empty added list reads "No terms added".
    const VocabularyImport bad{{}, 0, 0, 2, 1, 0};
    EXPECT_EQ(bad.summary(), "No terms added; 2 lines longer than 100 characters and 1 line with "
                             "control characters skipped.");
}

// A file that is not a term list is refused whole, with a message saying why, and the
// vocabulary (and its stored copy) stays as it was.
TEST_F(VocabularyFileTest, BadFilesAreRefusedAndChangeNothing) {
    // One byte over the limit, with a line break every 51st byte so each line is a valid
    // 50-character term; only the size can cause the refusal.
    QByteArray tooLarge(VocabularyFile::maxBytes + 1, 'a');
    for (qsizetype i = 50; i < tooLarge.size(); i += 51) {
        tooLarge[i] = '\n';
    }
    const auto state = loadState();
    // One seeded term lets each refused import show that it changed nothing.
    ASSERT_TRUE(state->addWord(QStringLiteral("Quillo")));
    struct Case {
        const char* name;
        QString path;
        QString message;
    };
    // Messages are matched with contains, so each case pins only its distinctive part. The
    // invalid-UTF-8 case expects the second line to be named.
    const std::vector<Case> cases{
        {"missing", path(QStringLiteral("none.txt")), "Cannot read \u201cnone.txt\u201d"},
        {"a folder", dir_.path(), "is a folder, not a vocabulary list"},
        {"invalid UTF-8", write(QStringLiteral("latin1.txt"), "caf\xc3\xa9\nna\xefve\nok\n"),
         "\u201clatin1.txt\u201d is not UTF-8 text (line 2)"},
        {"binary",
         write(QStringLiteral("image.png"), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
         "\u201cimage.png\u201d is not a text file"},
        {"too large", write(QStringLiteral("huge.txt"), tooLarge), "larger than 1 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Going through AppState rather than VocabularyFile checks that a refusal leaves both the
        // in-memory list and the stored copy untouched.
        const auto result = state->importVocabulary(c.path);
        ASSERT_FALSE(result.hasValue());
        EXPECT_TRUE(result.error().description().contains(c.message))
            << result.error().description().toStdString();
        EXPECT_EQ(state->vocabulary(), QStringList{"Quillo"});
    }
    // A fresh state reads the stored settings, so this checks the stored copy as well.
    EXPECT_EQ(loadState()->vocabulary(), QStringList{"Quillo"});

    const auto good =
        state->importVocabulary(write(QStringLiteral("good.txt"), "New York Times\n"));
    ASSERT_TRUE(good.hasValue());
    EXPECT_EQ(loadState()->vocabulary(), (QStringList{"Quillo", "New York Times"})) << "persisted";
}

TEST_F(VocabularyFileTest, ExportWritesOneTermALineAndImportsBackTheSame) {
    const QStringList terms{"Kubernetes", "New York Times", "kubectl",      "Zoë Saldaña",
                            "東京タワー", "ΣΊΣΥΦΟΣ",        "C++ developer"};
    const QString file = path(QStringLiteral("vocabulary.txt"));
    // Older, longer content must be replaced whole, not appended to or merged.
    write(QStringLiteral("vocabulary.txt"), "an older, longer list\nthat is replaced whole\n");
    ASSERT_TRUE(VocabularyFile::exportTo(file, terms).hasValue());
    EXPECT_EQ(
        read(QStringLiteral("vocabulary.txt")),
        "Kubernetes\nNew York Times\nkubectl\nZoë Saldaña\n東京タワー\nΣΊΣΥΦΟΣ\nC++ developer\n");
    const auto back = VocabularyFile::importFrom(file, {}, AppState::maxVocabularyTerms);
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(back->added, terms);
    EXPECT_EQ(back->duplicates + back->blankLines + back->tooLong + back->invalid, 0);

    ASSERT_TRUE(VocabularyFile::exportTo(file, {}).hasValue());
    EXPECT_EQ(read(QStringLiteral("vocabulary.txt")), "");
}

// A write that cannot happen says so and leaves no file (whole or partial) behind.
TEST_F(VocabularyFileTest, ExportFailuresSayWhyAndLeaveNothingBehind) {
    write(QStringLiteral("plain.txt"), "a file, not a folder\n");
    QDir(dir_.path()).mkdir(QStringLiteral("folder"));
    // Hidden entries are included, so a leftover temporary file would show up as a difference.
    const QStringList before = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden);
    for (const QString& target :
         {path(QStringLiteral("plain.txt/vocabulary.txt")), path(QStringLiteral("folder")),
          path(QStringLiteral("missing/vocabulary.txt"))}) {
        SCOPED_TRACE(target.toStdString());
        const auto result = VocabularyFile::exportTo(target, {"Kubernetes"});
        ASSERT_FALSE(result.hasValue());
        EXPECT_TRUE(result.error().description().startsWith(QStringLiteral("Cannot write \u201c")))
            << result.error().description().toStdString();
    }
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden), before);
    EXPECT_EQ(read(QStringLiteral("plain.txt")), "a file, not a folder\n");
    // Exporting to the folder path must not create anything inside that folder.
    EXPECT_TRUE(QDir(path(QStringLiteral("folder"))).isEmpty());
}

// Typed terms follow the same rules as imported ones; the window says why one is refused.
TEST_F(VocabularyFileTest, TypedTermsFollowTheSameRules) {
    const auto state = loadState();
    struct Case {
        QString typed;
        bool added;
        QString problem;
    };
    const std::vector<Case> cases{
        {QStringLiteral("  Kubernetes   cluster "), true, {}},
        {QStringLiteral("kubernetes CLUSTER"), false,
         QStringLiteral("\u201cKubernetes cluster\u201d is already in your vocabulary.")},
        {QString(101, u'x'), false, QStringLiteral("A term is at most 100 characters long.")},
        {QStringLiteral("bell\x07"), false,
         QStringLiteral("A term cannot hold control characters.")},
        {QStringLiteral(" \t "), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // The problem is asked for before addWord, so for the first case it is empty because the
        // term is not yet present.
        EXPECT_EQ(state->addWordProblem(c.typed), c.problem);
        EXPECT_EQ(state->addWord(c.typed), c.added);
    }
    EXPECT_EQ(state->vocabulary(), QStringList{"Kubernetes cluster"});
}

} // namespace
} // namespace quillo::app
