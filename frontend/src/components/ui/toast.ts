// Notifications in the root component's host. Error toasts stay longer and
// offer to copy their message.
import { toast as sonner, type ExternalToast } from 'vue-sonner'
import { copyText } from './copy'
import { kitText } from './text'

// An error toast lasts 12 s and, unless the caller brings an action, a
// message gets a Copy action; an empty message has nothing to copy.
export function errorToastOptions(message: string, options: ExternalToast = {}): ExternalToast {
  const opts: ExternalToast = { duration: 12000, ...options }
  if (!options.action && message) {
    opts.action = {
      label: kitText('copy'),
      onClick: async () => {
        if (await copyText(message)) sonner.success(kitText('copied'))
        else sonner.info(kitText('copyFailed'))
      },
    }
  }
  return opts
}

export const toast = Object.assign((message: string, options?: ExternalToast) => sonner(message, options), {
  success: (message: string, options?: ExternalToast) => sonner.success(message, options),
  info: (message: string, options?: ExternalToast) => sonner.info(message, options),
  warning: (message: string, options?: ExternalToast) => sonner.warning(message, options),
  error: (message: string, options?: ExternalToast) =>
    sonner.error(message || '', errorToastOptions(message || '', options)),
  // Takes back a toast that no longer holds (an error the user has since
  // put right).
  dismiss: (id?: string | number) => sonner.dismiss(id),
})

// The error toast for a failed call: the error's message, else its text.
// A read of a route the engine lacks is no error the user can act on.
export function toastError(e: unknown): void {
  if (e && typeof e === 'object' && (e as { absent?: boolean }).absent === true) return
  toast.error(errorText(e))
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : String(e ?? '')
}
