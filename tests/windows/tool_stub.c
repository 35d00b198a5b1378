/* A stand-in for the outside programs the Windows tests start, acting by
   the name it is copied under (its own file name, any case, without
   ".exe"):
     idevice_id -l         lists one device twice (as the shell stub of the
                           Linux tests does);
     ideviceinfo -u <udid> prints that device's facts;
     handle_probe <h>...   prints, for each handle value (decimal), "open"
                           when that handle exists in this process and
                           "closed" when not;
     file_holder <path> <sharing> <millis>
                           opens path for reading as a virus scanner or a
                           backup tool does, letting others read ("r"),
                           also write ("rw") or also delete ("rwd"), prints
                           "held" and holds it for millis, then ends with 0
                           (2 when it could not open path);
   anything else ends with 3. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void ownName(char* out, size_t size) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  wchar_t* base = path;
  wchar_t* dot;
  size_t i;
  path[n < MAX_PATH ? n : MAX_PATH - 1] = 0;
  for (i = 0; path[i]; i++)
    if (path[i] == L'\\' || path[i] == L'/') base = path + i + 1;
  dot = wcsrchr(base, L'.');
  if (dot) *dot = 0;
  for (i = 0; base[i] && i + 1 < size; i++) out[i] = (char)towlower(base[i]);
  out[i] = 0;
}

int main(int argc, char** argv) {
  char name[MAX_PATH];
  int i;
  ownName(name, sizeof(name));
  if (strcmp(name, "idevice_id") == 0) {
    if (argc != 2 || strcmp(argv[1], "-l") != 0) return 3;
    printf("00008030-001a2b3c4d5e6f70\n 00008030-001A2B3C4D5E6F70 \n");
    return 0;
  }
  if (strcmp(name, "ideviceinfo") == 0) {
    if (argc != 3 || strcmp(argv[1], "-u") != 0) return 3;
    printf("DeviceName: Bob: the phone\nProductVersion: 16.1\nnocolon\nUniqueDeviceID: %s\nDeviceClass:\n", argv[2]);
    return 0;
  }
  if (strcmp(name, "file_holder") == 0) {
    DWORD share = 0;
    wchar_t path[32768];
    HANDLE h;
    if (argc != 4) return 3;
    if (strchr(argv[2], 'r')) share |= FILE_SHARE_READ;
    if (strchr(argv[2], 'w')) share |= FILE_SHARE_WRITE;
    if (strchr(argv[2], 'd')) share |= FILE_SHARE_DELETE;
    if (!MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path, 32768)) return 2;
    h = CreateFileW(path, GENERIC_READ, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return 2;
    printf("held\n");
    fflush(stdout);
    Sleep((DWORD)strtoul(argv[3], NULL, 10));
    CloseHandle(h);
    return 0;
  }
  if (strcmp(name, "handle_probe") == 0) {
    for (i = 1; i < argc; i++) {
      DWORD flags = 0;
      HANDLE h = (HANDLE)(INT_PTR)_strtoi64(argv[i], NULL, 10);
      printf("%s\n", GetHandleInformation(h, &flags) ? "open" : "closed");
    }
    return 0;
  }
  return 3;
}
