// One confirmation dialog for the whole console, driven by askConfirm and
// shown by UiConfirmHost.
import { reactive } from 'vue'

export interface ConfirmOptions {
  title?: string
  description?: string
  confirmText?: string
  cancelText?: string
  variant?: string
}

export const confirmState = reactive({
  open: false,
  title: '',
  description: '',
  confirmText: '',
  cancelText: '',
  destructive: false,
})

let pending: ((answer: boolean) => void) | null = null

export function answerConfirm(answer: boolean): void {
  const resolve = pending
  pending = null
  confirmState.open = false
  resolve?.(answer)
}

export function askConfirm(options: string | ConfirmOptions): Promise<boolean> {
  // A confirmation still open is answered "no" before the new one shows.
  if (pending) answerConfirm(false)
  const o: ConfirmOptions = typeof options === 'string' ? { title: options } : options || {}
  confirmState.title = o.title || ''
  confirmState.description = o.description || ''
  confirmState.confirmText = o.confirmText || ''
  confirmState.cancelText = o.cancelText || ''
  confirmState.destructive = o.variant === 'destructive'
  confirmState.open = true
  return new Promise((resolve) => {
    pending = resolve
  })
}
