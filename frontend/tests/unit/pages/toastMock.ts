// Stands in for the toast module: every kind is a spy, and a failed call's
// toast carries the error's message as the real one does.
import { vi } from 'vitest'

export const toast: any = Object.assign(vi.fn(), { success: vi.fn(), info: vi.fn(), warning: vi.fn(), error: vi.fn(), dismiss: vi.fn() })
export const toastError = vi.fn((e: any) => toast.error(e?.message))
export const errorText = (e: any) => (e instanceof Error ? e.message : String(e ?? ''))
export const errorDetails: any = { open: false, view: null }
export const showErrorDetails = vi.fn()
export const setEngineDownCheck = vi.fn()
export const detailsText = (v: any) => String(v?.title ?? '')
export const ERROR_TOAST_MS = 8000
export const errorToastOptions = (_m: string, o: any = {}) => o
export const describedToastOptions = (_m: string, o: any = {}) => o
