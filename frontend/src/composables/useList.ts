// A page's list from the engine: overlapping loads (a search typed while a
// refresh runs) let the last one started win. Until a read has succeeded a
// failure is the list's state (`error`, which its table shows with a Retry
// in place of an empty list that was never read); after that a failure keeps
// what the table showed and tells the user in a toast.
import { ref, shallowRef, type Ref } from 'vue'
import { toastError } from '@/components/ui'

export function useList<T>(fetch: (force: boolean) => Promise<T[] | null | undefined>) {
  // Rows are plain records (a shallow ref): thousands of them stay cheap to
  // filter, and a change replaces the row or the list.
  const rows = shallowRef<T[]>([]) as Ref<T[]>
  const loading = ref(false)
  // Whether a load has finished: until then a count of rows means nothing.
  const loaded = ref(false)
  // Whether a read has succeeded: until then nothing is created from the
  // page (it could only repeat what it never saw).
  const ok = ref(false)
  const error = shallowRef<unknown>(null)
  let seq = 0
  async function load(force = false): Promise<void> {
    const mine = ++seq
    loading.value = true
    try {
      const list = await fetch(force)
      if (mine === seq) {
        rows.value = Array.isArray(list) ? list : []
        ok.value = true
        error.value = null
      }
    } catch (e) {
      if (mine === seq) {
        if (ok.value) toastError(e)
        else error.value = e
      }
    } finally {
      if (mine === seq) {
        loading.value = false
        loaded.value = true
      }
    }
  }
  return { rows, loading, loaded, ok, error, load }
}

// A side list a page only offers (types, bundles, devices): empty when the
// engine has none or fails, without a toast.
export function quietList<T>(p: Promise<T[] | null | undefined>, set: (v: T[]) => void): Promise<void> {
  return p.then((v) => set(Array.isArray(v) ? v : [])).catch(() => set([]))
}
