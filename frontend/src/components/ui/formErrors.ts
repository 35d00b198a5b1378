// Errors of a form show inside it, under the field at fault (or above the
// fields when no one field is), as well as in a toast. A refusal of the
// engine that names its request member lands under that member's field when
// the form shows one: `fields` lists them, or maps the engine's member names
// to the form's own.
import { reactive } from 'vue'
import { describeError, type ErrorView } from '@/lib/errors'
import { toast, toastError } from './toast'

export function useFormErrors<F extends string>(fields: readonly F[] | Readonly<Record<string, F>> = []) {
  const errors = reactive<Record<string, string>>({})
  // The failure behind each message, for its details.
  const views: Record<string, ErrorView> = {}
  const known: Record<string, F> = Array.isArray(fields)
    ? Object.fromEntries((fields as readonly F[]).map((f) => [f, f]))
    : { ...(fields as Record<string, F>) }
  function clear() {
    for (const k of Object.keys(errors)) delete errors[k]
    for (const k of Object.keys(views)) delete views[k]
  }
  // A failed call: its sentence under the field the engine names, else under
  // `field`, else above the fields.
  function fail(e: unknown, field?: F | null) {
    clear()
    const view = describeError(e)
    const at = (view.field && known[view.field]) || field || 'form'
    errors[at] = view.title
    views[at] = view
    toastError(e)
  }
  // A check of the console's own: a warning, under the field.
  function warn(message: string, field: F) {
    clear()
    errors[field] = message
    toast.warning(message)
  }
  // Takes back the message of one field once its value changed.
  function drop(field: F | 'form') {
    delete errors[field]
    delete views[field]
  }
  return { errors: errors as Partial<Record<F | 'form', string>>, views: views as Partial<Record<F | 'form', ErrorView>>, clear, fail, warn, drop }
}
