/* A stand-in for the web view's environment library in the loader, lookup
   and window tests: as the loader DLL beside a program (its documented
   entry point) and as a runtime's own library in a staged version folder
   (the runtime's entry point). Either entry does what VELLUMAR_STANDIN_MODE
   says:
     unset          answer a code no real library returns, so a test knows
                    which file was loaded;
     "fail"         fail at once (E_FAIL), as a broken runtime does;
     "fail-later"   accept, then hand ERROR_FILE_NOT_FOUND to the completion
                    handler through its vtable, as a runtime that cannot
                    start its browser process does;
     "pending"      accept and keep the handler without ever calling it.
   When VELLUMAR_STANDIN_RECORD names a file, the entry called writes one
   line to it: "loader <data folder>" or "runtime <join> <kind> <data
   folder>" ("-" for no data folder).
   Built a second time without either entry. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define STANDIN_CODE ((HRESULT)0x20564C52)

#ifndef VELLUMAR_STANDIN_NO_ENTRY
typedef ULONG(STDMETHODCALLTYPE* AddRefFn)(void* self);
typedef HRESULT(STDMETHODCALLTYPE* InvokeFn)(void* self, HRESULT code, void* environment);

static void record(const char* line, PCWSTR dataFolder) {
  const char* path = getenv("VELLUMAR_STANDIN_RECORD");
  char folder[1024] = "-";
  FILE* f;
  if (!path || !*path) return;
  if (dataFolder && *dataFolder)
    WideCharToMultiByte(CP_UTF8, 0, dataFolder, -1, folder, (int)sizeof(folder), NULL, NULL);
  f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s %s\n", line, folder);
  fclose(f);
}

static HRESULT answer(void* handler) {
  const char* mode = getenv("VELLUMAR_STANDIN_MODE");
  void** vtbl = handler ? *(void***)handler : NULL;
  if (!mode || !*mode) return STANDIN_CODE;
  if (strcmp(mode, "fail") == 0) return E_FAIL;
  if (!vtbl) return E_POINTER;
  /* IUnknown's three slots come first, then Invoke. */
  ((AddRefFn)vtbl[1])(handler);
  if (strcmp(mode, "fail-later") == 0) ((InvokeFn)vtbl[3])(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), NULL);
  return S_OK;
}

__declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR dataFolder,
                                                                              void* options, void* handler) {
  (void)browserFolder;
  (void)options;
  record("loader", dataFolder);
  return answer(handler);
}

__declspec(dllexport) HRESULT WINAPI CreateWebViewEnvironmentWithOptionsInternal(BOOL join, int kind,
                                                                                PCWSTR dataFolder, void* options,
                                                                                void* handler) {
  char line[64];
  (void)options;
  snprintf(line, sizeof(line), "runtime %d %d", join ? 1 : 0, kind);
  record(line, dataFolder);
  return answer(handler);
}
#else
__declspec(dllexport) int standin_without_entry(void) { return 0; }
#endif
