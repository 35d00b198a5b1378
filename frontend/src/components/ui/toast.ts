// Notifications in the root component's host. A failure shows one short
// sentence in the console's language; what failed in detail (status,
// request, App Store Connect's answer, the engine's text) is one click away
// in the details view, which also copies it. The same failure repeated
// replaces its toast instead of stacking another.
import { reactive } from 'vue'
import { toast as sonner, type ExternalToast } from 'vue-sonner'
import { describeError, detailsText, type ErrorView } from '@/lib/errors'
import { copyText } from './copy'
import { kitText } from './text'

// Long enough to read a sentence; the details stay in the view.
export const ERROR_TOAST_MS = 8000

// The details view (UiErrorDetailsHost) shows this one.
export const errorDetails = reactive<{ open: boolean; view: ErrorView | null }>({ open: false, view: null })

export function showErrorDetails(view: ErrorView): void {
  errorDetails.view = view
  errorDetails.open = true
}

// A small stable id from a text, so the same failure keeps its toast.
function idOf(text: string): string {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  return `error-${(h >>> 0).toString(36)}`
}

// An error toast: a plain message gets a Copy action; one with details
// gets Details instead, which shows and copies them.
export function errorToastOptions(message: string, options: ExternalToast = {}, view?: ErrorView): ExternalToast {
  const opts: ExternalToast = { duration: ERROR_TOAST_MS, id: idOf(view?.key ?? message), ...options }
  if (options.action || !message) return opts
  if (view && view.details.length) {
    opts.action = { label: kitText('details'), onClick: () => showErrorDetails(view) }
  } else {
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

// A toast's second line does not show in the top bar's one-line lane: a
// toast that has one gets Details, which shows it (and copies it).
export function describedToastOptions(message: string, options: ExternalToast = {}): ExternalToast {
  const text = typeof options.description === 'string' ? options.description : ''
  if (!text || options.action) return options
  const view: ErrorView = { title: message, field: '', details: [[kitText('details'), text]], key: message, raw: text }
  return { ...options, action: { label: kitText('details'), onClick: () => showErrorDetails(view) } }
}

export const toast = Object.assign((message: string, options?: ExternalToast) => sonner(message, describedToastOptions(message, options)), {
  success: (message: string, options?: ExternalToast) => sonner.success(message, describedToastOptions(message, options)),
  info: (message: string, options?: ExternalToast) => sonner.info(message, describedToastOptions(message, options)),
  // A warning (a check of the console's own) repeated keeps one toast.
  warning: (message: string, options?: ExternalToast) =>
    sonner.warning(message, describedToastOptions(message, { id: idOf('w|' + message), ...options })),
  error: (message: string, options?: ExternalToast) =>
    sonner.error(message || '', errorToastOptions(message || '', options)),
  // Takes back a toast that no longer holds (an error the user has since
  // put right).
  dismiss: (id?: string | number) => sonner.dismiss(id),
})

// Whether the engine is gone (once a check under way has ended): failures
// that only say so are not toasted while the engine-down view says it.
let engineDown: () => Promise<boolean> = async () => false
export function setEngineDownCheck(check: () => Promise<boolean>): void {
  engineDown = check
}

// The error toast for a failed call. A read of a route the engine lacks is
// no error the user can act on.
export function toastError(e: unknown): void {
  if (e && typeof e === 'object' && (e as { absent?: boolean }).absent === true) return
  const view = describeError(e)
  const show = () => void sonner.error(view.title, errorToastOptions(view.title, {}, view))
  if (view.key !== 'network') return show()
  void engineDown().then((down) => down || show(), show)
}

// The sentence of a failure, in the console's language.
export function errorText(e: unknown): string {
  return describeError(e).title
}

export { detailsText }
