// The list-and-edit dialogs of a record's children (a custom page's
// languages, a page test's treatments): the list is read when the dialog
// opens and after every change, a click on a row edits it, save adds or
// updates and the dialog stays open, and a double click sends once.
import { reactive, ref, shallowRef, watch, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { toast, toastError } from '@/components/ui'
import { checkText, confirmDelete } from '@/lib/checks'

export interface ChildListApi<T, F> {
  list(parent: string): Promise<T[] | null | undefined>
  add(parent: string, form: F): Promise<unknown>
  update(parent: string, id: string, form: F): Promise<unknown>
  remove(parent: string, id: string): Promise<unknown>
}

export function useChildList<T extends { id: string }, F extends object>(opts: {
  open: () => boolean
  // The parent record's id, or '' while there is none.
  parent: () => string
  blank: () => F
  toForm: (item: T) => F
  api: ChildListApi<T, F>
  // One saving flag for all the panel's dialogs, held by the panel.
  busy: () => { saving: boolean }
  // The required member left blank, if any: refused at its field.
  required?: (form: F) => string | null
  // What a delete's confirmation names.
  name: (item: T) => string
  changed?: () => void
}) {
  const { t } = useI18n()
  // Deletes in flight, by id.
  const rowBusy = reactive(new Set<string>())
  const list = ref([]) as Ref<T[]>
  const editId = ref('')
  const form = ref(opts.blank()) as Ref<F>
  // The member a save was refused for, with its message.
  const invalid = reactive<{ field: string; message: string }>({ field: '', message: '' })
  // Until the list has been read, the dialog shows the failure with a Retry
  // in place of a list it never saw, and adds nothing.
  const readOk = ref(false)
  const readError = shallowRef<unknown>(null)

  function reset() {
    editId.value = ''
    form.value = opts.blank()
    invalid.field = invalid.message = ''
  }

  async function read() {
    const parent = opts.parent()
    if (!parent) return
    try {
      list.value = (await opts.api.list(parent)) || []
      readOk.value = true
      readError.value = null
    } catch (e) {
      if (readOk.value) toastError(e)
      else readError.value = e
    }
  }

  watch(opts.open, (open) => {
    if (!open) return
    reset()
    list.value = []
    readOk.value = false
    readError.value = null
    void read()
  })

  function edit(item: T) {
    editId.value = item.id
    form.value = opts.toForm(item)
  }

  // A change, then the list read again; `settle` ends the busy mark.
  async function apply(change: () => Promise<unknown>, settle: () => void) {
    try {
      await change()
      toast.success(t('common.success'))
      await read()
      opts.changed?.()
    } catch (e) {
      toastError(e)
    } finally {
      settle()
    }
  }

  async function save() {
    const parent = opts.parent()
    const busy = opts.busy()
    if (!parent || busy.saving || !readOk.value) return
    const missing = opts.required?.(form.value)
    if (missing) {
      invalid.field = missing
      invalid.message = checkText('required')
      toast.warning(invalid.message)
      return
    }
    invalid.field = invalid.message = ''
    busy.saving = true
    await apply(
      async () => {
        if (editId.value) await opts.api.update(parent, editId.value, { ...form.value })
        else await opts.api.add(parent, { ...form.value })
        reset()
      },
      () => (busy.saving = false),
    )
  }

  async function remove(item: T) {
    const parent = opts.parent()
    if (!parent || rowBusy.has(item.id)) return
    if (!(await confirmDelete(opts.name(item)))) return
    rowBusy.add(item.id)
    await apply(
      () => opts.api.remove(parent, item.id),
      () => rowBusy.delete(item.id),
    )
  }

  return { list, editId, form, edit, save, remove, invalid, readOk, readError, read }
}
