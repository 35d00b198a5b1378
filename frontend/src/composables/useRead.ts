// A panel's read of what it edits. Until a read has succeeded the panel has
// nothing true to show or save: a failure is its state (`error`, shown with
// a Retry in place of the form or list) and Save and Create stay off (`ok`).
// After one has succeeded a failed refresh keeps what was read and says so
// in a toast. Overlapping reads let the last one started win. A Refresh over
// unsaved edits asks before it puts the stored values back.
import { ref, shallowRef, watch } from 'vue'
import { toastError } from '@/components/ui'
import { confirmDiscard } from '@/components/ui/leaveGuard'

export function useRead<T>(fetch: (force: boolean) => Promise<T>, apply: (value: T) => void, dirty: () => boolean = () => false) {
  const ok = ref(false)
  const loading = ref(false)
  const error = shallowRef<unknown>(null)
  let seq = 0
  async function load(force = false): Promise<boolean> {
    const mine = ++seq
    loading.value = true
    try {
      const value = await fetch(force)
      if (mine !== seq) return false
      apply(value)
      ok.value = true
      error.value = null
      return true
    } catch (e) {
      if (mine !== seq) return false
      if (ok.value) toastError(e)
      else error.value = e
      return false
    } finally {
      if (mine === seq) loading.value = false
    }
  }
  // The panel's Refresh button: a fresh read from App Store Connect, after
  // asking when it would put back values the user has not saved.
  async function refresh(): Promise<void> {
    if (ok.value && dirty() && !(await confirmDiscard(true))) return
    await load(true)
  }
  // Forgets the read (the panel now shows another record).
  function reset() {
    seq++
    ok.value = false
    error.value = null
    loading.value = false
  }
  // Reads anew whenever the record shown changes (the app id), forgetting
  // the last read first; nothing is read while there is none.
  function follow(key: () => unknown): void {
    watch(
      key,
      (k) => {
        reset()
        if (k) void load()
      },
      { immediate: true },
    )
  }
  return { ok, loading, error, load, refresh, reset, follow }
}
