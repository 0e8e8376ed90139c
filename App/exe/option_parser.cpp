#include "option_parser.h"

#include "boot.h"
#include "option_table.h"
#include "platform_paths.h"
#include "target_types.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace
{

// Where the argument stage's messages also go (standard error), or nowhere.
std::FILE *g_echo = nullptr;
// The messages since TakeArgumentMessages, and whether the last one left its line open.
std::string g_messages;
bool g_lineOpen = false;

// Prints a message of the argument stage to standard output, as ever, and its lines to the
// echo stream (each without its leading line feed, ending with one).
void Say(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
void Say(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(&text[0], text.size() + 1, fmt, again);
    va_end(again);
    std::fputs(text.c_str(), stdout);
    if (!text.empty()) {
        g_messages += text;
        g_lineOpen = text.back() != '\n';
    }
    if (g_echo != nullptr && !text.empty()) {
        std::fprintf(g_echo, "%s\n", text.c_str() + (text[0] == '\n' ? 1 : 0));
        std::fflush(g_echo);
    }
}

// One option text, twice: as typed (file names keep their case) and upper-cased (names and
// every other value are case-blind). Blanks are gone from both, so positions agree.
struct OptionText {
    std::string typed;
    std::string up;
    bool wholeValue = false; // one option: a "%s" value is the whole rest, '/' and blanks included
};

void Append(OptionText &t, const std::string &text, bool keepBlanks)
{
    for (char c : text) {
        if (c == ' ' && !keepBlanks)
            continue;
        t.typed.push_back(c);
        t.up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
}

OptionText Prepare(const std::string &text)
{
    OptionText t;
    Append(t, text, false);
    return t;
}

bool IsBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string Trimmed(const std::string &s)
{
    size_t first = 0;
    size_t last = s.size();
    while (first < last && IsBlank(s[first]))
        ++first;
    while (last > first && IsBlank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

char At(const std::string &s, size_t pos)
{
    return pos < s.size() ? s[pos] : '\0';
}

// An unsigned decimal number; more than 32 bits is a bad value, not a silent wrap.
bool ReadDec(const std::string &s, size_t &pos, uint32_t &value)
{
    size_t p = pos;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(At(s, p)))) {
        v = v * 10 + static_cast<uint64_t>(s[p] - '0');
        if (v > UINT32_MAX)
            return false;
        ++p;
    }
    if (p == pos)
        return false;
    value = static_cast<uint32_t>(v);
    pos = p;
    return true;
}

// A hexadecimal number, optionally with 0X in front (upper-cased text).
bool ReadHex(const std::string &s, size_t &pos, uint32_t &value)
{
    size_t p = pos;
    if (At(s, p) == '0' && At(s, p + 1) == 'X' && std::isxdigit(static_cast<unsigned char>(At(s, p + 2))))
        p += 2;
    const size_t first = p;
    uint64_t v = 0;
    while (std::isxdigit(static_cast<unsigned char>(At(s, p)))) {
        const char c = s[p];
        v = v * 16 +
            static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
        if (v > UINT32_MAX)
            return false;
        ++p;
    }
    if (p == first)
        return false;
    value = static_cast<uint32_t>(v);
    pos = p;
    return true;
}

bool ReadChar(const std::string &s, size_t &pos, char c)
{
    if (At(s, pos) != c)
        return false;
    ++pos;
    return true;
}

// A "%s" value: up to white space, cut at the first '/' (a value cannot hold one); the whole
// rest when the text is one option.
std::string ReadWord(const OptionText &t, const std::string &s, size_t pos)
{
    if (t.wholeValue)
        return s.substr(pos);
    size_t end = pos;
    while (end < s.size() && s[end] != '/' && !std::isspace(static_cast<unsigned char>(s[end])))
        ++end;
    return s.substr(pos, end - pos);
}

// An input file (HEX, verify or option file) must be a regular file that opens: a FIFO would
// block the open, a device such as /dev/zero never ends. False with the reason otherwise. A
// name that is not there as given but is there in another case (written for Windows) becomes
// that name, and note says so.
bool InputFileReadable(std::string &name, std::string &reason, std::string *note = nullptr)
{
    struct stat st {
    };
    if (stat(name.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        const std::string other = errno == ENOENT ? FindNameInOtherCase(name) : std::string();
        if (other.empty() || stat(other.c_str(), &st) != 0)
            return false;
        if (note != nullptr)
            *note = "Input file " + name + " not found, using " + other + " (the same name in another case)";
        name = other;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? "a directory, not a regular file" : "not a regular file";
        return false;
    }
    FILE *f = std::fopen(name.c_str(), "r");
    if (f == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// Shows at most the first 64 characters of an over-long text.
std::string Shorten(const std::string &s)
{
    return s.size() <= 64 ? s : s.substr(0, 64) + "...";
}

bool FileNameTooLong(const std::string &option, const std::string &name)
{
    if (name.size() <= kMaxFileNameChars)
        return false;
    Say("\n### File name in %s longer than %zu characters: %s ###", option.c_str(), kMaxFileNameChars,
        Shorten(name).c_str());
    return true;
}

struct PatchOpening {
    const char *text;
    PatchCodeOperation op;
    bool hasData;
};
const PatchOpening kPatchOpenings[] = {
    {"WR16(", WR16, true},
    {"WR32(", WR32, true},
    {"RD16(", RD16, false},
    {"RD32(", RD32, false},
};

// Reads the patch code list of one /P value; returns the number of entries appended.
size_t ParsePatchCode(const std::string &value, std::vector<PatchCodeEntry> &list)
{
    size_t count = 0;
    size_t pos = 0;
    for (;;) {
        size_t best = std::string::npos;
        PatchCodeEntry entry;
        for (const PatchOpening &o : kPatchOpenings) {
            const size_t at = value.find(o.text, pos);
            if (at == std::string::npos || at >= best)
                continue;
            size_t p = at + std::strlen(o.text);
            PatchCodeEntry e;
            e.Operation = o.op;
            if (!ReadHex(value, p, e.Address))
                continue;
            if (o.hasData && !(ReadChar(value, p, ',') && ReadHex(value, p, e.Data)))
                continue;
            best = at;
            entry = e;
        }
        if (best == std::string::npos)
            return count;
        list.push_back(entry);
        ++count;
        pos = best + 1;
    }
}

// Most ports one /C= can list: every port number there is.
constexpr size_t kMaxListedPorts = 254;

// "%u", then any number of ",%u" and "-%u" (a range up from the number before it). A number
// listed twice, a range that runs down or a list longer than kMaxListedPorts does not read.
bool ReadPortList(const std::string &s, size_t &pos, std::vector<uint32_t> &list)
{
    uint32_t n = 0;
    if (!ReadDec(s, pos, n))
        return false;
    list.assign(1, n);
    for (;;) {
        const char separator = At(s, pos);
        size_t p = pos + 1;
        if ((separator != ',' && separator != '-') || !ReadDec(s, p, n))
            break;
        pos = p;
        const uint32_t from = separator == '-' ? list.back() + 1 : n;
        if (n < from && separator == '-')
            return false;
        if (n - from >= kMaxListedPorts)
            return false;
        for (uint64_t port = from; port <= n; ++port) {
            if (list.size() == kMaxListedPorts ||
                std::find(list.begin(), list.end(), static_cast<uint32_t>(port)) != list.end())
                return false;
            list.push_back(static_cast<uint32_t>(port));
        }
    }
    return true;
}

// The ports of /C=: a list of numbers (ReadPortList), or on POSIX device paths (each begins
// with '/' or '.'; the number then stays 0).
bool ReadPorts(const OptionText &t, size_t pos, OptionValue &v)
{
    const std::string value = ReadWord(t, t.typed, pos);
    if (t.wholeValue && !value.empty() && (value[0] == '/' || value[0] == '.')) {
        // One device path, or several separated by commas (one session each).
        for (size_t from = 0;;) {
            const size_t comma = value.find(',', from);
            const std::string path = value.substr(from, comma == std::string::npos ? comma : comma - from);
            if (path.empty() || (path[0] != '/' && path[0] != '.') || path.size() > kMaxFileNameChars ||
                v.paths.size() == kMaxListedPorts ||
                std::find(v.paths.begin(), v.paths.end(), path) != v.paths.end())
                return false;
            v.paths.push_back(path);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        v.file = v.paths.front();
        return true;
    }
    if (!ReadPortList(t.up, pos, v.list))
        return false;
    // Any number reads, as "/C=%u" always did; one the system has no port for (0, 255 and up)
    // fails when the session opens it, with 3. Only numbers beyond the record's field fail here.
    for (uint32_t port : v.list) {
        if (port > static_cast<uint32_t>(INT32_MAX))
            return false;
    }
    v.first = v.list.front();
    return true;
}

void PrintSyntaxError(const char *head, const char *syntax, const std::string &rest)
{
    Say("%s", head);
    Say("\nSYNTAX:");
    Say("%s", syntax);
    Say("\nERROR:");
    Say("\n%s", rest.c_str());
}

// Reads the value of option d starting at pos; 0, or d's failure value after its message.
int ReadValue(const OptionDescriptor &d, const OptionText &t, size_t slash, size_t pos, OptionValue &v)
{
    const std::string &up = t.up;
    bool ok = false;
    switch (d.form) {
    case ValueForm::Decimal:
        ok = ReadDec(up, pos, v.first);
        break;
    case ValueForm::Hex:
        ok = ReadHex(up, pos, v.first);
        break;
    case ValueForm::DecimalPair:
        ok = ReadDec(up, pos, v.first);
        v.hasSecond = ok && ReadChar(up, pos, ',') && ReadDec(up, pos, v.second);
        break;
    case ValueForm::ReadRange: {
        // All three must be read; the closing parenthesis is not checked.
        ok = ReadChar(up, pos, '(');
        const size_t nameStart = pos;
        while (ok && pos < up.size() && up[pos] != ',')
            ++pos;
        ok = ok && pos > nameStart && pos < up.size();
        if (ok)
            v.file = t.typed.substr(nameStart, pos - nameStart);
        ok = ok && ReadChar(up, pos, ',') && ReadHex(up, pos, v.first) && ReadChar(up, pos, ',') &&
             ReadHex(up, pos, v.second);
        if (ok && FileNameTooLong(d.name, v.file))
            return d.failure;
        break;
    }
    case ValueForm::ExistingFile: {
        v.file = ReadWord(t, t.typed, pos);
        ok = !v.file.empty();
        if (ok && FileNameTooLong(d.name, v.file))
            return d.failure;
        std::string reason;
        if (ok && !InputFileReadable(v.file, reason, &v.note)) {
            Say("\n### Can't open file: %s ###", v.file.c_str());
            Say("\n### %s: %s ###", v.file.c_str(), reason.c_str());
            return d.refused;
        }
        break;
    }
    case ValueForm::PortList:
        ok = ReadPorts(t, pos, v);
        break;
    case ValueForm::OutputFile:
        v.file = ReadWord(t, t.typed, pos);
        ok = !v.file.empty();
        if (ok && FileNameTooLong(d.name, v.file))
            return d.failure;
        break;
    case ValueForm::PatchList: {
        const std::string list = ReadWord(t, up, pos);
        ok = !list.empty();
        if (ok && ParsePatchCode(list, v.patchCode) == 0) {
            Say("%s", d.badValue);
            return d.refused;
        }
        break;
    }
    }
    if (ok)
        return 0;
    if (d.syntax != nullptr)
        PrintSyntaxError(d.badValue, d.syntax, t.typed.substr(slash));
    else
        Say("%s", d.badValue);
    return d.failure;
}

// Applies the option whose '/' is at slash and whose value starts at value; 0 or its failure.
int ApplyOption(const OptionText &t, const std::string &name, size_t slash, size_t value, ProgramOptions &o,
                ProcessSwitches &sw)
{
    for (const OptionDescriptor &d : OptionTable()) {
        if (name != d.name)
            continue;
        OptionValue v;
        const int failure = ReadValue(d, t, slash, value, v);
        if (failure != 0)
            return failure;
        if (!d.store(v, o, sw))
            Say(d.unsupported, v.first, v.first);
        if (!v.note.empty())
            o.ArgumentNotes.push_back(v.note);
        return 0;
    }
    // Names are case-blind: the unknown one is shown as it was compared, upper-cased.
    Say("\n### Error unknown parameter %s ###", name.c_str());
    return OPT_ERR_UNKNOWN;
}

// Reads one line of at most kMaxOptionFileLineChars characters; false at the end of the file.
// An over-long line sets tooLong and is not read further (the file is given up anyway).
bool ReadLine(FILE *f, std::string &line, bool &tooLong)
{
    line.clear();
    tooLong = false;
    int c = std::fgetc(f);
    if (c == EOF)
        return false;
    for (; c != EOF && c != '\n'; c = std::fgetc(f)) {
        if (line.size() == kMaxOptionFileLineChars) {
            tooLong = true;
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    return true;
}

int OptionFileNotOpened(const std::string &path, const std::string &reason)
{
    Say("\n### Can't open option file = %s ###", path.c_str());
    Say("\n### (%d) Wrong parameters in option file: %s ###", 1, path.c_str());
    Say("\n### %s: %s ###", path.c_str(), reason.c_str());
    return 1;
}

// Whether a known option's name and its '=' follow the '/' at slash (blanks do not count).
bool KnownOptionAt(const std::string &text, size_t slash)
{
    const size_t eq = text.find('=', slash);
    if (eq == std::string::npos)
        return false;
    const std::string name = Prepare(text.substr(slash, eq - slash)).up;
    for (const OptionDescriptor &d : OptionTable()) {
        if (name == d.name)
            return true;
    }
    return false;
}

// The options of one text (an argument, or an option file line), each through
// ParseSingleOption. An option starts at a '/' that begins the text, that follows white space
// (afterBlank: option files), or that a known option's name and '=' follow, so "/I=A.HEX/C=1"
// still gives two options while "/I=/tmp/x/fw.hex" gives one. Text before the first option
// is no option.
int ParseOptionsOf(const std::string &text, bool afterBlank, ProgramOptions &options,
                   ProcessSwitches &switches)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && (i == 0 || (afterBlank && IsBlank(text[i - 1])) || KnownOptionAt(text, i)))
            starts.push_back(i);
    }
    starts.push_back(text.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const int failure =
            ParseSingleOption(text.substr(starts[k], starts[k + 1] - starts[k]), options, switches);
        if (failure != 0)
            return failure;
    }
    return 0;
}

int ParseOptionFile(const std::string &given, ProgramOptions &options, ProcessSwitches &switches,
                    bool oneOptionPerArgument)
{
    std::string path = given;
    std::string reason;
    std::string note;
    if (!InputFileReadable(path, reason, &note))
        return OptionFileNotOpened(path, reason);
    if (!note.empty())
        options.ArgumentNotes.push_back(note);
    switches.OptionFiles.push_back(path);
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return OptionFileNotOpened(path, std::strerror(errno));
    int result = 0;
    std::string line;
    bool tooLong = false;
    while (result == 0 && ReadLine(f, line, tooLong)) {
        if (tooLong) {
            Say("\n### Line longer than %zu characters in option file: %s ###", kMaxOptionFileLineChars,
                path.c_str());
            result = OPT_ERR_OPTION_FILE;
            break;
        }
        // The line ends at its first comment character (or a stray string end).
        const size_t cut = line.find_first_of(std::string(";#*\n\r\0", 6));
        if (cut != std::string::npos)
            line.resize(cut);
        if (line.empty())
            continue;
        const int failure = oneOptionPerArgument ? ParseOptionsOf(line, true, options, switches)
                                                 : ParseOptionString(line, options, switches);
        if (failure != 0)
            result = OPT_ERR_OPTION_FILE;
    }
    // A file that cannot be read (a directory opens here) must not pass for an empty one:
    // the run would go on without the operator's options.
    const bool unreadable = std::ferror(f) != 0;
    std::fclose(f);
    if (unreadable && result == 0)
        return OptionFileNotOpened(path, "read error");
    if (result != 0)
        Say("\n### (%d) Wrong parameters in option file: %s ###", OPT_ERR_OPTION_FILE, path.c_str());
    return result;
}

} // namespace

int ParseOptionString(const std::string &text, ProgramOptions &options, ProcessSwitches &switches)
{
    const OptionText t = Prepare(text);
    size_t from = 0;
    for (;;) {
        const size_t slash = t.up.find('/', from);
        if (slash == std::string::npos)
            return 0;
        const size_t eq = t.up.find('=', slash);
        if (eq == std::string::npos) {
            Say("\n### missing '=' in %s ", t.typed.c_str());
            return OPT_ERR_MISSING_EQUALS;
        }
        const std::string name = t.up.substr(slash, eq - slash);
        if (name.size() > kMaxOptionNameChars) {
            Say("\n### Option name longer than %zu characters: %s ###", kMaxOptionNameChars,
                Shorten(t.typed.substr(slash, eq - slash)).c_str());
            return OPT_ERR_NAME_TOO_LONG;
        }
        const int failure = ApplyOption(t, name, slash, eq + 1, options, switches);
        if (failure != 0)
            return failure;
        from = slash + 1;
    }
}

int ParseSingleOption(const std::string &text, ProgramOptions &options, ProcessSwitches &switches)
{
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        Say("\n### missing '=' in %s ", Prepare(text).typed.c_str());
        return OPT_ERR_MISSING_EQUALS;
    }
    OptionText t = Prepare(text.substr(0, eq));
    const std::string name = t.up;
    if (name.size() > kMaxOptionNameChars) {
        Say("\n### Option name longer than %zu characters: %s ###", kMaxOptionNameChars,
            Shorten(t.typed).c_str());
        return OPT_ERR_NAME_TOO_LONG;
    }
    // A file name or device path keeps its blanks (only those around it go); every other
    // value loses them, as ever.
    bool keepBlanks = false;
    for (const OptionDescriptor &d : OptionTable()) {
        if (name == d.name)
            keepBlanks = d.form == ValueForm::ExistingFile || d.form == ValueForm::OutputFile ||
                         d.form == ValueForm::ReadRange || d.form == ValueForm::PortList;
    }
    Append(t, "=", false);
    Append(t, keepBlanks ? Trimmed(text.substr(eq + 1)) : text.substr(eq + 1), keepBlanks);
    t.wholeValue = true;
    return ApplyOption(t, name, 0, name.size() + 1, options, switches);
}

int CheckOptionsTogether(const ProgramOptions &options)
{
    if (!TargetReachesBaudrate(options.Target, options.Baudrate)) {
        // Its preloader has no code for the rate: the run would fail after the download.
        Say("\n### /B=%u: %s (/T=%u) runs at %s only ###", static_cast<unsigned>(options.Baudrate),
            TargetTypeName(options.Target), static_cast<unsigned>(options.Target),
            PreloaderBaudrates().c_str());
        return OPT_ERR_B;
    }
    return 0;
}

int ParseArguments(int argc, const char *const *argv, ProgramOptions &options, ProcessSwitches &switches,
                   bool oneOptionPerArgument)
{
    options.PatchCode.clear();
    options.ArgumentNotes.clear();
    switches.OptionFiles.clear();
    std::string commandLine;
    std::vector<std::string> commandOptions; // the arguments, each joined by those that continue it
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *at = std::strchr(arg, '@');
        if (at == nullptr) {
            if (commandLine.size() + std::strlen(arg) > kMaxCommandLineChars) {
                Say("\n### Command line longer than %zu characters ###", kMaxCommandLineChars);
                return OPT_ERR_COMMAND_LINE_TOO_LONG;
            }
            commandLine += arg;
            if (arg[0] == '/' || commandOptions.empty())
                commandOptions.emplace_back(arg);
            else
                commandOptions.back() += arg;
            continue;
        }
        const std::string path(at + 1, std::strcspn(at + 1, " \t\r\n\v\f"));
        if (path.empty())
            continue;
        if (path.size() > kMaxOptionFilePathChars) {
            Say("\n### Option file path longer than %zu characters: @%s ###", kMaxOptionFilePathChars,
                Shorten(path).c_str());
            return OPT_ERR_OPTION_FILE;
        }
        const int failure = ParseOptionFile(path, options, switches, oneOptionPerArgument);
        if (failure != 0)
            return failure;
    }
    int failure = 0;
    if (!oneOptionPerArgument) {
        failure = ParseOptionString(commandLine, options, switches);
    } else {
        for (const std::string &argument : commandOptions) {
            failure = ParseOptionsOf(argument, false, options, switches);
            if (failure != 0)
                break;
        }
    }
    if (failure == 0)
        failure = CheckOptionsTogether(options);
    if (failure != 0) {
        Say("\n### (%d) Wrong parameters on commandline ###", failure);
        return failure;
    }
    return 0;
}

std::string LogNameTag(const std::string &port)
{
    std::string tag =
        port.substr(port.find_last_of('/') == std::string::npos ? 0 : port.find_last_of('/') + 1);
    for (char &c : tag) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return tag;
}

std::string AutoLogFileName(const LogTime &t, const std::string &tag)
{
    char name[64];
    std::snprintf(name, sizeof name, "ZP4_%02u%02u%02u_%02u%02u_%02u", static_cast<unsigned>(t.year - 2000),
                  static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                  static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
    if (tag.empty())
        return std::string(name) + ".log";
    char ms[8];
    std::snprintf(ms, sizeof ms, "_%03u_", static_cast<unsigned>(t.millisecond));
    return name + std::string(ms) + tag + ".log";
}

void EchoArgumentMessages(std::FILE *stream)
{
    g_echo = stream;
}

void ArgumentMessage(const std::string &text)
{
    Say("%s", text.c_str());
}

std::string TakeArgumentMessages()
{
    std::string messages;
    messages.swap(g_messages);
    g_lineOpen = false;
    while (!messages.empty() && messages.back() == '\n')
        messages.pop_back();
    const size_t first = messages.find_first_not_of('\n');
    return first == std::string::npos ? std::string() : messages.substr(first);
}

void EndArgumentMessageLine()
{
    if (!g_lineOpen)
        return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    g_lineOpen = false;
}
