// Unsaved edits are never dropped without a word: while any mounted form or
// open dialog says it holds edits, a route change, a remount of the page
// (the top bar's refresh, a team or mode switch) and the window's unload all
// ask first. One router guard and one unload listener serve every form, so a
// page with three dirty panels asks once.
import { onBeforeUnmount } from 'vue'
import { useRouter, type Router } from 'vue-router'
import { isEnglish } from '@/lib/storage'
import { askConfirm } from './confirm'

const sources = new Set<() => boolean>()
const guarded = new WeakSet<Router>()

export function hasUnsavedEdits(): boolean {
  for (const dirty of sources) if (dirty()) return true
  return false
}

// The console's own texts, as the form checks' are: in the language shown.
// `reload`: the stored values are about to be read again over the edits
// (a panel's Refresh) rather than the page left.
export function confirmDiscard(reload = false): Promise<boolean> {
  const en = isEnglish()
  return askConfirm({
    title: reload ? (en ? 'Reload and discard your changes?' : '重新读取并放弃修改？') : en ? 'Leave without saving?' : '离开而不保存？',
    description: reload
      ? en ? 'Changes made here have not been saved; reading again puts the stored values back.' : '这里的修改尚未保存，重新读取会恢复为已保存的内容。'
      : en ? 'Changes made here have not been saved and will be lost.' : '这里的修改尚未保存，离开后将会丢失。',
    confirmText: en ? 'Discard changes' : '放弃修改',
    cancelText: en ? 'Keep editing' : '继续编辑',
    variant: 'destructive',
  })
}

// True when nothing unsaved is in the way or the user chose to discard it.
export async function confirmLeave(): Promise<boolean> {
  return !hasUnsavedEdits() || confirmDiscard()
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
  router.beforeEach((to, from) => (to.fullPath === from.fullPath ? true : confirmLeave()))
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

// What a dialog's fields hold, as one text: the values of its inputs and the
// choices of its pickers and switches. Search boxes filter rather than edit.
const FIELDS =
  'input:not([type=hidden]):not([type=search]):not([type=file]), textarea, select, button[aria-haspopup=listbox], [role=switch]'
function fieldState(root: HTMLElement): string {
  const parts: string[] = []
  for (const el of root.querySelectorAll<HTMLElement>(FIELDS)) {
    if (el instanceof HTMLInputElement) parts.push(el.type === 'checkbox' || el.type === 'radio' ? String(el.checked) : el.value)
    else if (el.getAttribute('role') === 'switch') parts.push(el.getAttribute('aria-checked') || '')
    // A picker's trigger carries its choice as its value (none: empty).
    else parts.push((el as HTMLButtonElement | HTMLTextAreaElement | HTMLSelectElement).value)
  }
  return parts.join('\u0000')
}

// A dialog holds edits once the user has changed one of its fields from what
// it showed on opening, or picked a file in it; closing it (by saving or
// cancelling) lets them go. Every dialog of the kit does this, so a form in
// a dialog needs nothing of its own.
export function useDialogEdits(body: () => HTMLElement | null, open: () => boolean) {
  let opening: string | null = null
  let touched = false
  let picked = false
  useLeaveGuard(() => {
    const root = body()
    if (!open() || !root || !(touched || picked)) return false
    return picked || fieldState(root) !== opening
  })
  return {
    // Called once the dialog shows its fields.
    opened() {
      const root = body()
      opening = root ? fieldState(root) : ''
      touched = picked = false
    },
    // Input events of the dialog, its teleported pickers included.
    edited(ev: Event) {
      const t = ev.target as HTMLInputElement | null
      if (ev.type === 'drop' || t?.type === 'file') picked = true
      else touched = true
    },
  }
}
