/* alone.exe COMMAND...: runs COMMAND as the only process on this console, as Explorer's
 * double-click, a shortcut or a folder dropped onto the exe leave it. Under Wine no console
 * window can be read from a test, so the command is started on the console that alone.exe
 * was given (a tmux pane's terminal), which alone.exe then leaves; the command alone stays
 * on it, sees a console of its own (GetConsoleProcessList gives 1) and a Windows parent, and
 * its exit status is alone.exe's. Ctrl-C is meant for the command: alone.exe ignores it. */
#include <windows.h>

static BOOL WINAPI Ignore(DWORD event) {
  (void)event;
  return TRUE;
}

int main(void) {
  SetConsoleCtrlHandler(Ignore, TRUE);
  /* The command line less alone.exe's own name, quoted or not. */
  wchar_t* line = GetCommandLineW();
  int quoted = 0;
  for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
    if (*line == L'"') quoted = !quoted;
  while (*line == L' ' || *line == L'\t') ++line;
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION child;
  if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child))
    return 125;
  FreeConsole();
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(child.hProcess, &status);
  return (int)status;
}
