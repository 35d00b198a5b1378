/* A stand-in for the web view loader DLL in the loader tests: the entry
   point answers a code no real loader returns, so a test knows which file
   was loaded. Built a second time without the entry point. */
#include <windows.h>

#define STANDIN_CODE ((HRESULT)0x20564C52)

#ifndef VELLUMAR_STANDIN_NO_ENTRY
__declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR dataFolder,
                                                                              void* options, void* handler) {
  (void)browserFolder;
  (void)dataFolder;
  (void)options;
  (void)handler;
  return STANDIN_CODE;
}
#else
__declspec(dllexport) int standin_without_entry(void) { return 0; }
#endif
