/* A stand-in for the web view loader DLL in the loader and window tests.
   Its entry point does what VELLUMAR_STANDIN_MODE says:
     unset          answer a code no real loader returns, so a test knows
                    which file was loaded;
     "fail"         fail at once (E_FAIL), as a broken runtime does;
     "fail-later"   accept, then hand ERROR_FILE_NOT_FOUND to the completion
                    handler through its vtable, as a runtime that cannot
                    start its browser process does;
     "pending"      accept and keep the handler without ever calling it.
   Built a second time without the entry point. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define STANDIN_CODE ((HRESULT)0x20564C52)

#ifndef VELLUMAR_STANDIN_NO_ENTRY
typedef ULONG(STDMETHODCALLTYPE* AddRefFn)(void* self);
typedef HRESULT(STDMETHODCALLTYPE* InvokeFn)(void* self, HRESULT code, void* environment);

__declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR dataFolder,
                                                                              void* options, void* handler) {
  const char* mode = getenv("VELLUMAR_STANDIN_MODE");
  void** vtbl = handler ? *(void***)handler : NULL;
  (void)browserFolder;
  (void)dataFolder;
  (void)options;
  if (!mode || !*mode) return STANDIN_CODE;
  if (strcmp(mode, "fail") == 0) return E_FAIL;
  if (!vtbl) return E_POINTER;
  /* IUnknown's three slots come first, then Invoke. */
  ((AddRefFn)vtbl[1])(handler);
  if (strcmp(mode, "fail-later") == 0) ((InvokeFn)vtbl[3])(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), NULL);
  return S_OK;
}
#else
__declspec(dllexport) int standin_without_entry(void) { return 0; }
#endif
