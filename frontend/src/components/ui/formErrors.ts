// Errors of a form in a dialog show inside the dialog, under the field at
// fault (or above the fields when no one field is), as well as in a toast.
import { reactive } from 'vue'
import { errorText, toast, toastError } from './toast'

export function useFormErrors<F extends string>() {
  const errors = reactive<Record<string, string>>({})
  function clear() {
    for (const k of Object.keys(errors)) delete errors[k]
  }
  // A failed call: its message under `field`, else above the fields.
  function fail(e: unknown, field?: F | null) {
    clear()
    errors[field || 'form'] = errorText(e)
    toastError(e)
  }
  // A check of the console's own: a warning, under the field.
  function warn(message: string, field: F) {
    clear()
    errors[field] = message
    toast.warning(message)
  }
  return { errors: errors as Partial<Record<F | 'form', string>>, clear, fail, warn }
}
