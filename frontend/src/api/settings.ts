// Engine settings.
import { apiFetch } from '@/lib/api'
import type { Mode } from './types'

export const postMode = (mode: Mode) =>
  apiFetch<{ mode?: Mode }>('/api/settings/mode', { method: 'POST', body: JSON.stringify({ mode }) })
