// Unsaved edits are never dropped without a word: while any mounted form
// says it holds edits, a route change asks first and the browser asks
// before the window unloads. One router guard and one unload listener serve
// every form, so a page with three dirty panels asks once.
import { onBeforeUnmount } from 'vue'
import { useRouter, type Router } from 'vue-router'
import { confirmDiscard } from '@/lib/ask'

const sources = new Set<() => boolean>()
const guarded = new WeakSet<Router>()

export function hasUnsavedEdits(): boolean {
  for (const dirty of sources) if (dirty()) return true
  return false
}

function onUnload(e: BeforeUnloadEvent) {
  if (!hasUnsavedEdits()) return
  e.preventDefault()
  // Older engines of the desktop window still want the legacy return value.
  e.returnValue = ''
}

// Every navigation that changes the address mounts the page anew (the
// outlet is keyed by the full path), so each one is a leave.
export function installLeaveGuard(router: Router): void {
  if (guarded.has(router)) return
  guarded.add(router)
  router.beforeEach((to, from) => {
    if (to.fullPath === from.fullPath || !hasUnsavedEdits()) return true
    return confirmDiscard()
  })
}

export function useLeaveGuard(dirty: () => boolean): void {
  // A form mounted outside the router (a unit test) still guards the unload.
  const router = useRouter()
  if (router) installLeaveGuard(router)
  sources.add(dirty)
  if (sources.size === 1) window.addEventListener('beforeunload', onUnload)
  onBeforeUnmount(() => {
    sources.delete(dirty)
    if (!sources.size) window.removeEventListener('beforeunload', onUnload)
  })
}
