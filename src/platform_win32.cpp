// The platform layer on Windows: wide Win32 calls only, never the CRT's stdio or its
// ANSI code page. windows.h stays in this file: its CopyFile macro would rename ours.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <new>
#include <type_traits>
#include <vector>

#include "platform.h"
#include "platform_win32.h"
#include "wtf8.h"

namespace platform {

const path::Style kPaths = path::kWindows;

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Wide(std::string_view text) {
  const std::u16string u = wtf8::ToUtf16(text);
  return {reinterpret_cast<const wchar_t*>(u.data()), u.size()};
}

std::string Narrow(std::wstring_view text) {
  return wtf8::FromUtf16({reinterpret_cast<const char16_t*>(text.data()), text.size()});
}

HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }
NativeFile FromHandle(HANDLE h) { return reinterpret_cast<NativeFile>(h); }

Code LastError() { return static_cast<Code>(GetLastError()); }

// Reads and writes take a DWORD count.
constexpr std::size_t kMaxChunk = 1u << 30;

}  // namespace

namespace win32 {
namespace {

bool HasDevicePrefix(std::wstring_view p) {
  return p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0;
}

std::wstring FullPathName(const std::wstring& wide) {
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                                     full.data(), nullptr);
    if (n == 0) return wide;  // no full form: let the call itself report the failure
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

// The current folder, read once: the program never changes it.
const std::string& CurrentDirectory() {
  static const std::string cwd = [] {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
      if (n < buffer.size()) {
        buffer.resize(n);
        return Narrow(buffer);
      }
      buffer.resize(n);
    }
  }();
  return cwd;
}

}  // namespace

std::wstring LongPath(std::string_view path) {
  // A path is made whole and then cleaned by the same rules as the walk's own paths, which
  // are GetFullPathNameW's rules for ".", ".." and "/", but which keep every name as it is:
  // GetFullPathNameW trims a final dot or space and turns names such as CON or nul.txt into
  // devices, so no name of the path ever goes through it. A relative path is taken against
  // the current folder, which asks the system nothing. For the rooted and drive-relative
  // forms ("\x", "C:x") only the part before the names ("\", "C:") goes to
  // GetFullPathNameW, which knows the current drive and the current folder of every drive;
  // the names follow it as typed, so that "\r1\d." and "C:r1\CON" name the folder "d."
  // and the file "CON", as "C:\r1\d." and "C:\r1\CON" do.
  const path::Style& style = path::kWindows;
  // An empty path names nothing, and the system says so; made whole, it would name the
  // current folder.
  if (path.empty()) return {};
  std::string absolute;
  const bool rooted = style.IsSeparator(path[0]);
  const bool drive = path::VolumeLength(path, style) == 2;
  if (path.rfind("\\\\?\\", 0) == 0) {
    return Wide(path);  // already the system's own form: every name in it is meant verbatim
  } else if (drive ? path.size() > 2 && style.IsSeparator(path[2])
                   : rooted && path.size() > 1 && style.IsSeparator(path[1])) {
    absolute = path;  // "C:\x" or "\\server\share\x"
  } else if (!drive && !rooted) {
    absolute = CurrentDirectory();
    absolute += style.separator;
    absolute += path;
  } else {
    const std::size_t base = drive ? 2 : 1;  // "C:" or "\"
    absolute = Narrow(FullPathName(Wide(path.substr(0, base))));
    absolute += style.separator;
    absolute += path.substr(base);
  }
  std::wstring full = Wide(path::Clean(absolute, style));
  // "\\.\" paths are normalised by the system on every call; "\\?\" ones are not.
  if (full.rfind(L"\\\\.\\", 0) == 0) full[2] = L'?';
  if (HasDevicePrefix(full)) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace win32

using win32::LongPath;

namespace win32 {

Kind KindOf(unsigned long attributes, unsigned long reparseTag) {
  static_assert(std::is_same_v<DWORD, unsigned long>);
  // Only symbolic links and junctions are links, never walked into. Wine gives a Unix link
  // to a folder the reparse attribute with tag 0. Any other reparse point (a cloud file, a
  // deduplicated file, an app execution alias) is what its other attributes say.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT ||
       reparseTag == 0))
    return Kind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kDirectory;
  return Kind::kRegular;
}

}  // namespace win32

using win32::KindOf;

std::string SystemPath(const std::string& path) { return Narrow(LongPath(path)); }

std::string SystemMessage(Code code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || !buffer) return "error " + std::to_string(static_cast<DWORD>(code));
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  std::string message = Narrow(text);
  LocalFree(buffer);
  return message;
}

std::vector<std::string> Arguments(int, char**) {
  // The CRT's narrow argv went through the ANSI code page; the system's own parse of the
  // wide command line keeps every name.
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

namespace {

// Sharing read, write and delete: sorting a live folder must not lock anyone out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Code Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags, File* file) {
  const HANDLE h = CreateFileW(LongPath(path).c_str(), access, kShareAll, nullptr,
                               disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  *file = File(FromHandle(h));
  return 0;
}

}  // namespace

// Win32 has no open relative to a folder: a folder is its "\\?\" path, made once, and its
// entries' names are appended to it, so that they reach the system verbatim.
struct Folder::Handle {
  std::string path;    // "\\?\..." as UTF-8
  std::string prefix;  // the same with its separator
};

namespace {

// The path of `name` in `folder`; in the current folder, `name` itself, made whole by the
// call that takes it.
std::string PathIn(const Folder& folder, std::string_view name) {
  std::string path = folder.handle() ? folder.handle()->prefix : std::string();
  path.append(name);
  return path;
}

Folder MakeFolder(std::string path, std::string prefix) {
  return Folder(std::make_shared<const Folder::Handle>(
      Folder::Handle{std::move(path), std::move(prefix)}));
}

}  // namespace

// Opening asks the system nothing: the listing meets whatever stands in the way.
Code OpenFolder(const std::string& path, Folder* folder) {
  std::string sys = SystemPath(path);
  std::string prefix = path::ChildPrefix(sys, kPaths);
  *folder = MakeFolder(std::move(sys), std::move(prefix));
  return 0;
}

Code OpenChild(const Folder& parent, std::string_view name, Folder* child) {
  if (!parent.handle()) return OpenFolder(std::string(name), child);
  std::string path = PathIn(parent, name);
  std::string prefix = path + '\\';
  *child = MakeFolder(std::move(path), std::move(prefix));
  return 0;
}

Folder PathOnly(const Folder& folder) { return folder; }

bool TooManyOpen(Code code) { return code == ERROR_TOO_MANY_OPEN_FILES; }

const Code kNoMemory = ERROR_NOT_ENOUGH_MEMORY;

bool Exhausted(Code code) {
  return TooManyOpen(code) || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
         code == ERROR_NO_SYSTEM_RESOURCES || code == ERROR_COMMITMENT_LIMIT;
}

bool NoSpace(Code code) {
  constexpr Code kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in MinGW's headers
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == kDiskQuotaExceeded;
}

std::uint64_t HandleLimit() { return UINT64_MAX; }

void ReserveHandles(std::size_t) {}

bool FewHandlesLeft(const Folder&, unsigned) { return false; }

Code OpenRead(const std::string& path, File* file) {
  // Backup semantics let a folder reached through a link be opened too, so that FileSize
  // can tell it apart, as on POSIX, instead of the open failing with "access denied".
  return Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, file);
}

Code OpenRead(const Folder& folder, std::string_view name, File* file) {
  return OpenRead(PathIn(folder, name), file);
}

// A handle held on a destination could make the rename that replaces it fail, and Windows
// frees a replaced file in its own time: nothing is held.
Code OpenToHold(const std::string&, unsigned, File*) { return ERROR_NOT_SUPPORTED; }

// Nothing is held on Windows, so nothing is told.

// Nothing is held on Windows (OpenToHold), so no copy is told that something stood there.
void StartWriteBack(const File&) {}

Code CreateExclusive(const std::string& path, File* file) {
  // CREATE_NEW fails on anything standing at the path, a link included. DELETE access lets
  // the handle set the file's delete disposition, and rename it.
  return Open(path, GENERIC_WRITE | DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file);
}

bool AlreadyExists(Code code) {
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

namespace {

// Locks the byte that LockInUse locks, as Linux's file locks it, and fails at once where
// another holds it.
Code LockInUseByte(const File& file, DWORD flags) {
  OVERLAPPED at = {};
  at.OffsetHigh = 1u << 30;  // 2^62
  return LockFileEx(Handle(file), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)
             ? 0
             : LastError();
}

}  // namespace

Code LockInUse(const File& file) { return LockInUseByte(file, LOCKFILE_EXCLUSIVE_LOCK); }

bool LockHeld(Code code) { return code == ERROR_LOCK_VIOLATION; }

Code OpenUnlocked(const Folder& folder, std::string_view name, File* file) {
  // The share modes of Open let the file be deleted while this handle holds it. A file
  // marked to be deleted with its handle cannot be opened at all.
  File opened;
  if (Code c = Open(PathIn(folder, name), GENERIC_READ, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, &opened))
    return c;
  if (Code c = LockInUseByte(opened, 0)) return c;
  *file = std::move(opened);
  return 0;
}

Code Duplicate(const File& file, File* copy) {
  // A byte-range lock goes when the last handle of its file closes.
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), Handle(file), GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return LastError();
  *copy = File(FromHandle(h));
  return 0;
}

// Windows has no file without a name; a temporary file marked with SetDeleteOnClose goes
// with its handle instead.
Code CreateUnnamed(const std::string&, File*) { return ERROR_NOT_SUPPORTED; }

bool NoUnnamedFiles(Code code) { return code == ERROR_NOT_SUPPORTED; }

Code LinkUnnamed(const File&, const std::string&) { return ERROR_NOT_SUPPORTED; }

// A close that can fail is checked where it is made.
bool ClosesQuietly(const File&) { return false; }

Code SetDeleteOnClose(const File& file, bool on) {
  // The system deletes a file whose disposition is set when its last handle closes, and a
  // process that ends in any way (TerminateProcess, a crash) has its handles closed.
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(Handle(file), FileDispositionInfo, &info, sizeof info)
             ? 0
             : LastError();
}

Code RenameOpen(const File& file, const std::string& from, const std::string& to) {
  // FileRenameInfo goes to the file system as it is, so the name is in the NT form: "\??\"
  // where the Win32 form has "\\?\".
  std::wstring target = LongPath(to);
  if (target.rfind(L"\\\\?\\", 0) == 0) target[1] = L'?';
  const std::size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::copy(target.begin(), target.end(), info->FileName);
  if (SetFileInformationByHandle(Handle(file), FileRenameInfo, info,
                                 static_cast<DWORD>(buffer.size())))
    return 0;
  const Code code = LastError();
  // A file system that cannot rename by handle: by name, which our handle allows, as it
  // shares delete access.
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
      code != ERROR_INVALID_FUNCTION)
    return code;
  return Rename(from, to);
}

Code FileSize(const File& file, std::int64_t* size, bool* regular) {
  FILE_STANDARD_INFO info;
  if (!GetFileInformationByHandleEx(Handle(file), FileStandardInfo, &info, sizeof info))
    return LastError();
  *size = info.EndOfFile.QuadPart;
  *regular = !info.Directory;
  return 0;
}

Code Read(const File& file, void* buffer, std::size_t size, std::size_t* got) {
  DWORD n = 0;
  *got = 0;
  if (!ReadFile(Handle(file), buffer, static_cast<DWORD>(std::min(size, kMaxChunk)), &n,
                nullptr)) {
    const Code code = LastError();
    return code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE ? 0 : code;
  }
  *got = n;
  return 0;
}

// A read at an offset moves a synchronous handle's position all the same, so the head is read
// as any bytes are, and the position is moved back only for the files that are copied.
Code ReadHead(const File& file, void* buffer, std::size_t size, std::size_t* got) {
  return Read(file, buffer, size, got);
}

// Windows has no way to read files without a handle of the process's: every sniff is
// made the ordinary way.
struct HeadReader::Ring {};
HeadReader::HeadReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
HeadReader::~HeadReader() = default;
Code HeadReader::Make(std::unique_ptr<HeadReader>*) { return ERROR_NOT_SUPPORTED; }
void HeadReader::Read(Request* requests, std::size_t n, std::size_t) {
  for (std::size_t k = 0; k < n; ++k) requests[k].plain = false;
}

Code StartAfterHead(const File& file) {
  LARGE_INTEGER start = {};
  return SetFilePointerEx(Handle(file), start, nullptr, FILE_BEGIN) ? 0 : LastError();
}

Code Write(const File& file, const void* buffer, std::size_t size, std::size_t* put) {
  const char* p = static_cast<const char*>(buffer);
  *put = 0;
  while (*put < size) {
    DWORD n = 0;
    if (!WriteFile(Handle(file), p + *put, static_cast<DWORD>(std::min(size - *put, kMaxChunk)),
                   &n, nullptr))
      return LastError();
    if (n == 0) break;
    *put += n;
  }
  return 0;
}

// Windows has no copy between two open handles; the caller streams.
KernelCopy CopyInKernel(const File&, const File&, std::int64_t*, Code*, Side*) {
  return KernelCopy::kUnsupported;
}

Code CloseNative(NativeFile file) {
  return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : LastError();
}

Code Rename(const std::string& from, const std::string& to) {
  // No MOVEFILE_COPY_ALLOWED: the temporary file lies beside its destination, and a copy
  // across volumes would no longer replace it in one step.
  return MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)
             ? 0
             : LastError();
}

Code Remove(const std::string& path) {
  return DeleteFileW(LongPath(path).c_str()) ? 0 : LastError();
}

Code MakeDir(const std::string& path) {
  return CreateDirectoryW(LongPath(path).c_str(), nullptr) ? 0 : LastError();
}

Code Lstat(const Folder& folder, std::string_view name, Kind* kind) {
  // The attributes of the entry itself: a link's are its own, with the reparse flag (which
  // Wine's answer for an opened handle lacks).
  const std::wstring wide = LongPath(PathIn(folder, name));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  DWORD tag = 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The tag comes with the entry's find data (dwReserved0), which Wine also fills in. A
    // path that cannot be searched for, such as a drive's root, keeps tag 0: a link.
    WIN32_FIND_DATAW data;
    const HANDLE h = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      tag = data.dwReserved0;
      FindClose(h);
    }
  }
  *kind = KindOf(attributes, tag);
  return 0;
}

Code ListDir(const Folder& folder, ListSink& sink) {
  std::wstring pattern = LongPath(folder.handle() ? folder.handle()->path : std::string("."));
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  // FindExInfoBasic skips the short 8.3 names, and each entry's attributes (and reparse
  // tag) come with it, so no entry needs a status query of its own.
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const Code code = LastError();
    return code == ERROR_FILE_NOT_FOUND ? 0 : code;  // the root of an empty drive
  }
  Code code = 0;
  do {
    const DWORD tag =
        data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? data.dwReserved0 : 0;
    sink.Add(Narrow(data.cFileName), KindOf(data.dwFileAttributes, tag));
  } while (FindNextFileW(h, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) code = LastError();
  FindClose(h);
  return code;
}

// Windows has no folder that lists but cannot be searched.
bool CanSearch(const Folder&) { return true; }

Code FolderId(const std::string& path, FileId* id) {
  File folder;
  if (Code c = Open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &folder)) return c;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(folder), &info)) return LastError();
  *id = {info.dwVolumeSerialNumber,
         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return 0;
}

Code FolderId(const Folder& folder, FileId* id) {
  return FolderId(folder.handle() ? folder.handle()->path : std::string("."), id);
}

void WaitWhile(const std::atomic<int>& word, int value) {
  WaitOnAddress(const_cast<std::atomic<int>*>(&word), &value, sizeof value, INFINITE);
}

void WakeWaiters(const std::atomic<int>& word) {
  WakeByAddressAll(const_cast<std::atomic<int>*>(&word));
}

bool WakeOneWaiter(const std::atomic<int>& word) {
  // WakeByAddressSingle does not say whether it woke anyone.
  WakeByAddressSingle(const_cast<std::atomic<int>*>(&word));
  return false;
}

void* MapMemory(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void UnmapMemory(void* memory, std::size_t) {
  if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

void Relax() { YieldProcessor(); }

void GiveWay() { SwitchToThread(); }

struct ThreadHandle {
  HANDLE thread = nullptr;
  void (*run)(void*);
  void* arg;
};

namespace {

DWORD WINAPI RunThread(LPVOID handle) {
  auto* h = static_cast<ThreadHandle*>(handle);
  h->run(h->arg);
  return 0;
}

}  // namespace

Code StartThread(std::size_t stackBytes, void (*run)(void*), void* arg, Thread* thread) {
  auto* h = new (std::nothrow) ThreadHandle{nullptr, run, arg};
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  // The size reserves the stack's address space; the system commits it as it is used.
  h->thread = CreateThread(nullptr, stackBytes, RunThread, h, STACK_SIZE_PARAM_IS_A_RESERVATION,
                           nullptr);
  if (!h->thread) {
    const Code code = LastError();
    delete h;
    return code;
  }
  *thread = Thread(h);
  return 0;
}

void JoinThread(ThreadHandle* h) {
  WaitForSingleObject(h->thread, INFINITE);
  CloseHandle(h->thread);
  delete h;
}

unsigned UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned n = 0;
  for (; process; process &= process - 1) ++n;
  return n;
}

Seek SeekPenalty(const std::string& path) {
  // The volume that holds `path`, asked whether it incurs a seek penalty
  // (IOCTL_STORAGE_QUERY_PROPERTY with StorageDeviceSeekPenaltyProperty).
  const std::wstring wide = LongPath(path);
  std::wstring volume(wide.size() + 1, L'\0');
  if (!GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    return Seek::kUnknown;
  volume.resize(std::wcslen(volume.c_str()));
  if (volume.rfind(L"\\\\?\\", 0) == 0) volume = volume.substr(4);
  while (!volume.empty() && volume.back() == L'\\') volume.pop_back();
  const HANDLE h = CreateFileW((L"\\\\.\\" + volume).c_str(), 0, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Seek::kUnknown;
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR answer = {};
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                  &answer, sizeof answer, &got, nullptr);
  CloseHandle(h);
  if (!ok || got < sizeof answer) return Seek::kUnknown;
  return answer.IncursSeekPenalty ? Seek::kPenalty : Seek::kFree;
}

namespace {

// Why a stop was asked for, or kGoing: set by the console's control handler, which Windows
// runs on a thread of its own, or by a write of the output whose reader has gone.
enum Stop : int { kGoing, kControl, kClosedOutput };
std::atomic<int> stopAsked{kGoing};

// Whether a closed output asks for a stop: only once the run catches stop requests.
std::atomic<bool> stopOnClosedOutput{false};

// How many times Ctrl-C or Ctrl-Break was pressed, and whether the console is going (its
// window closed, the user logging off, the system shutting down): what ends the wait for a
// key at once.
std::atomic<unsigned> interrupts{0};
std::atomic<bool> consoleGoing{false};

void AskStop(Stop why) {
  int going = kGoing;
  stopAsked.compare_exchange_strong(going, why);  // the first reason stands
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupts.fetch_add(1);
      AskStop(kControl);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // For these the system ends the process as soon as the handler returns (HandlerRoutine
      // in the console documentation), so the handler waits while the main thread abandons
      // its copy and writes out its output; StopNow then ends the process, within the few
      // seconds the system allows.
      consoleGoing = true;
      AskStop(kControl);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchStopRequests() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  stopOnClosedOutput = true;
}

bool StopRequested() { return stopAsked != kGoing; }

const Code kInterrupted = ERROR_OPERATION_ABORTED;

void StopNow() {
  // Windows has no signal for a writer whose reader has gone, and the status of a Ctrl-C
  // would tell the parent that someone pressed it: a closed output ends with 1, the status
  // of output that could not be written.
  if (stopAsked == kClosedOutput) ExitProcess(1);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));  // as Ctrl-C itself would
}

namespace {

// A FILETIME (100 ns since 1601) as nanoseconds since 1970.
std::int64_t UnixNanoseconds(const FILETIME& t) {
  const std::int64_t since1601 =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                t.dwLowDateTime);
  return (since1601 - 116444736000000000LL) * 100;
}

}  // namespace

ProcessState Process(unsigned long pid) {
  ProcessState state;
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    // No process has that id; any other refusal (access denied) says that one does.
    if (GetLastError() == ERROR_INVALID_PARAMETER) state.kind = ProcessState::Kind::kGone;
    return state;
  }
  DWORD code = 0;
  FILETIME created, exited, kernel, user;
  if (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE) {
    state.kind = ProcessState::Kind::kGone;  // ended; a handle to it keeps only its record
  } else {
    state.kind = ProcessState::Kind::kRunning;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user))
      state.started = UnixNanoseconds(created);
  }
  CloseHandle(h);
  return state;
}

Code ModifiedTime(const Folder& folder, std::string_view name, std::int64_t* time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(LongPath(PathIn(folder, name)).c_str(), GetFileExInfoStandard, &data))
    return LastError();
  *time = UnixNanoseconds(data.ftLastWriteTime);
  return 0;
}

// The Windows heap hands large blocks back to the system when they are freed.
void FixMemoryThresholds() {}

void ReleaseFreeMemory() {}  // freed blocks go back as they are freed

unsigned long ProcessId() { return GetCurrentProcessId(); }

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Standard output's handle, and whether it is a console, asked once.
struct Stdout {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  bool console = IsConsole(handle);
};

const Stdout& Out() {
  static const Stdout out;
  return out;
}

}  // namespace

bool OutputIsTerminal() { return Out().console; }

const bool kTextIsWtf8 = true;

Code WriteAscii(std::string_view text) {
  // ASCII reads the same in every code page, so no conversion, and no memory, is needed.
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, n = 0;
  const BOOL written =
      GetConsoleMode(h, &mode)
          ? WriteConsoleA(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)
          : WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  return written ? 0 : LastError();
}

Code WriteOutput(std::string_view bytes) {
  // On a console the text goes as UTF-16 through WriteConsoleW, whatever the console's code
  // page; otherwise as UTF-8 bytes through WriteFile. Names that are not valid Unicode show
  // with U+FFFD either way.
  const HANDLE h = Out().handle;
  const std::string text = wtf8::ToPrintable(bytes);
  if (Out().console) {
    const std::wstring wide = Wide(text);
    for (std::size_t done = 0; done < wide.size();) {
      DWORD n = 0;
      if (!WriteConsoleW(h, wide.data() + done,
                         static_cast<DWORD>(std::min(wide.size() - done, kMaxChunk)), &n,
                         nullptr))
        return LastError();
      if (n == 0) return ERROR_WRITE_FAULT;
      done += n;
    }
    return 0;
  }
  for (std::string_view rest = text; !rest.empty();) {
    DWORD n = 0;
    if (!WriteFile(h, rest.data(), static_cast<DWORD>(std::min(rest.size(), kMaxChunk)), &n,
                   nullptr)) {
      const Code code = LastError();
      // Nobody reads the pipe any more: the run stops, as it does on Ctrl-C. Windows says
      // so with ERROR_NO_DATA for a pipe whose reader has closed it, or ERROR_BROKEN_PIPE;
      // Wine, whose pipe is the system's, with ERROR_PIPE_NOT_CONNECTED.
      if ((code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE ||
           code == ERROR_PIPE_NOT_CONNECTED) &&
          stopOnClosedOutput)
        AskStop(kClosedOutput);
      return code;
    }
    if (n == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(n);
  }
  return 0;
}

unsigned OutputColumns() {
  // What shows of the screen buffer: a window narrower than the buffer hides the rest of
  // a row, and text wraps at the buffer's width.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!Out().console || !GetConsoleScreenBufferInfo(Out().handle, &info)) return 0;
  const int window = info.srWindow.Right - info.srWindow.Left + 1;
  const int columns = std::min<int>(window, info.dwSize.X);
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

Code WriteOverRow(std::string_view bytes, unsigned) {
  // The row is blanked by spaces over what stands before the cursor, in the same write as
  // the bytes, so that it is never seen blank: the console's own calls need no virtual-
  // terminal processing, which Wine's console does not keep to the width of its rows.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(Out().handle, &info)) return LastError();
  std::string frame = "\r";
  frame.append(static_cast<std::size_t>(std::max<SHORT>(info.dwCursorPosition.X, 0)), ' ');
  frame += '\r';
  frame += bytes;
  return WriteOutput(frame);
}

bool InputIsTerminal() {
  static const bool console = IsConsole(GetStdHandle(STD_INPUT_HANDLE));
  return console;
}

namespace {

// Whether this process was started by a Windows process. Every process that Explorer, cmd
// or a script starts was; under Wine, one started from a Unix shell has no parent at all.
bool HasWindowsParent() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  bool parent = true;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID != 0;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

unsigned ConsoleProcesses() {
  DWORD ids[2];
  const DWORD n = GetConsoleProcessList(ids, 2);  // the whole count, even past the room
  // Wine started from a shell draws the console on the shell's terminal, which stays when
  // the process ends: the shell shares it as cmd would.
  if (n == 1 && !HasWindowsParent()) return 2;
  return n;
}

void WaitForKey() {
  // The Ctrl-C that stopped the run leaves its summary to be read; another one, or a window
  // being closed, ends the wait, as does a Ctrl-C pressed while a run that went to its end
  // waits.
  const unsigned stopped = std::min(interrupts.load(), 1u);
  const auto ended = [stopped] { return consoleGoing || interrupts.load() > stopped; };
  if (ended()) return;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // Keys pressed while the run went do not close the window.
  FlushConsoleInputBuffer(in);
  while (!ended()) {
    const DWORD ready = WaitForSingleObject(in, 100);
    if (ready == WAIT_TIMEOUT) continue;
    if (ready != WAIT_OBJECT_0) return;
    INPUT_RECORD record;
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &record, 1, &n)) return;
    if (n == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

std::string CurrentFolder() {
  std::wstring path(GetCurrentDirectoryW(0, nullptr), L'\0');
  const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return Narrow(path);
}

const bool kSlashAsksForHelp = true;

}  // namespace platform
