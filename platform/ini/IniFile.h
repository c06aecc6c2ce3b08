#pragma once

#include "text/Exception.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A write to an INI file failed. The message is "%s に書き込めません" with the file's path, and
// the file keeps what it held before the write.
class EIniFileException : public Exception
{
public:
    using Exception::Exception;
};

// A Windows INI file: "[section]" header lines and "key=value" lines below them, in CP932 on disk.
//
// Every call opens the file, does its work and releases it; nothing is cached between calls, so
// any number of objects, windows and processes may share one file. A write replaces the file
// atomically and changes only the bytes it has to: the value of the key where that key stands, or
// one new line after the last key of its section, or a new section at the end of the file. All
// other bytes stay as they are: line endings (CR LF or LF), a missing final line break, comments
// (";" or "#"), blank lines, unknown sections and keys, lines that are neither, keys before the
// first section, and bytes that are not valid CP932.
//
// An operation that makes several reads and writes opens a TIniFile::TBatch: the file is read
// once, the reads see the batch's own writes, and Commit replaces the file once with all of them;
// a batch that ends without Commit (an exception) writes nothing.
//
// Section and key names match without regard to the case of ASCII letters; the second byte of a
// CP932 double-byte character is never folded or taken for "[", "]" or "=". Blanks (space, tab,
// a stray CR, Ctrl-Z) around names, around "=" and around values are not part of them. A value in
// double or single quotes reads without them; a value with leading or trailing blanks, or that
// would read without its quotes, is written inside double quotes and so reads back as written.
// A byte that is not valid in the file's encoding reads as the stand-in U+F780 + (byte - 0x80) and
// is written back as that byte, so a value or name holding one survives a read and a write. When a
// name or value cannot be held in CP932 the whole file is rewritten as UTF-8 after a byte-order
// mark; a file that starts with that mark is read and written as UTF-8, and a file that starts with
// a UTF-16 mark (either byte order) is read and written as UTF-16 in that order. A file without a
// mark that is valid UTF-8 holding text beyond ASCII, and is not valid CP932, is read and written
// as UTF-8 without a mark. A file whose lines end with a lone CR keeps those line ends.
//
// A new file gets mode 0600 (it may hold passwords); an existing file keeps its mode. Reading a
// file that is missing, unreadable, not a regular file or larger than kMaxFileBytes gives the
// defaults; writing to it raises EIniFileException and leaves it as it is.
class TIniFile
{
public:
    explicit TIniFile(std::string fileName);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    /// The path given at construction.
    const std::string& FileName() const { return m_fileName; }

    /// The value of the key; `defaultValue` when the file, the section or the key is absent.
    /// A key with an empty value gives "".
    std::string ReadString(std::string_view section, std::string_view ident,
                           std::string_view defaultValue) const;

    /// The value read as an integer (decimal, or hexadecimal after "0x", "0X" or "$", as
    /// TryStrToInt converts); `defaultValue` when absent or not an integer.
    int ReadInteger(std::string_view section, std::string_view ident, int defaultValue) const;

    /// The value read as an integer, true when it is not 0; `defaultValue` when absent or not an
    /// integer.
    bool ReadBool(std::string_view section, std::string_view ident, bool defaultValue) const;

    /// Writes the value, creating the file and the section when needed. Raises EIniFileException
    /// when the file cannot be written, and also when the names or the value cannot be stored in
    /// a line (an empty name, a line break or NUL, "=" in a key, a key starting with "[", ";" or
    /// "#"); the file is then unchanged. Inside a batch the file is written at Commit.
    void WriteString(std::string_view section, std::string_view ident, std::string_view value);

    /// Writes the integer in decimal, with "-" when negative; as WriteString otherwise.
    void WriteInteger(std::string_view section, std::string_view ident, int value);

    /// Writes "1" for true and "0" for false; as WriteString otherwise.
    void WriteBool(std::string_view section, std::string_view ident, bool value);

    /// The names of the sections in the order of the file, each name once (its first spelling),
    /// leaving out empty names.
    std::vector<std::string> ReadSections() const;

    /// Removes the header and the keys of every section of that name; comments, blank lines and
    /// other lines inside it stay. Does nothing, and creates no file, when there is no such
    /// section. Raises EIniFileException when the file cannot be written.
    void EraseSection(std::string_view section);

    /// Whether the file holds a section of that name (letter case of ASCII ignored).
    bool SectionExists(std::string_view section) const;

    /// Removes every line of that key in the sections of that name. Does nothing, and creates no
    /// file, when there is none. Raises EIniFileException when the file cannot be written.
    void DeleteKey(std::string_view section, std::string_view ident);

    /// Whether a section of that name can stand in the file and be found again under the same
    /// name: not empty, no line break or NUL, no blank at either end.
    static bool IsSectionName(std::string_view section);

    // One operation on the file: see the class comment. It holds the lock that writers of the
    // file take, so while it is open other windows' writes wait, and a write through another
    // TIniFile of this process would wait for ever: batches do not nest.
    class TBatch
    {
    public:
        /// Reads the file and directs the TIniFile's reads and writes to that copy.
        explicit TBatch(TIniFile& ini);
        /// Ends the batch; writes not committed are dropped.
        ~TBatch();
        TBatch(const TBatch&) = delete;
        TBatch& operator=(const TBatch&) = delete;

        /// Replaces the file once with every write made so far; does nothing when they change no
        /// byte. Raises EIniFileException when the file cannot be written; it is then unchanged.
        /// Writing through a symbolic link replaces its final target and keeps the link; a target
        /// whose directory is missing (a drive not mounted) is refused with a message that says
        /// so. Temporary copies that an earlier, killed write of the file left are removed.
        void Commit();

        /// The batch writes a secret: at Commit the file (an existing one too, even when no
        /// byte changes) loses any group and other permissions.
        void MarkSecret();

    private:
        TIniFile& m_ini;
    };

private:
    struct State;
    std::string m_fileName;
    std::unique_ptr<State> m_batch;
};
