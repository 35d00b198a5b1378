// Each create form shows a refusal under the field the engine's error
// envelope names, and above its fields when the envelope names none, even
// when the engine's text mentions a field by its words.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createPinia } from 'pinia'
import type { Component } from 'vue'
import { ApiError } from '@/lib/api'

vi.mock('@/api/bundles', () => ({ getBundleCapabilities: vi.fn(), getBundles: vi.fn(), createBundle: vi.fn(), updateBundle: vi.fn(), deleteBundle: vi.fn() }))
vi.mock('@/api/certs', async (orig) => ({ ...((await orig()) as any), getCertTypes: vi.fn(), getCerts: vi.fn(), createCert: vi.fn() }))
vi.mock('@/api/devices', () => ({ getDevices: vi.fn(), createDevice: vi.fn(), probeUsb: vi.fn() }))
vi.mock('@/api/apps', async (orig) => ({ ...((await orig()) as any), getApps: vi.fn(), createApp: vi.fn() }))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as bundles from '@/api/bundles'
import * as certs from '@/api/certs'
import * as devices from '@/api/devices'
import * as apps from '@/api/apps'
import Bundles from '@/pages/bundles/Bundles.vue'
import Certs from '@/pages/certs/Certs.vue'
import Devices from '@/pages/devices/Devices.vue'
import Apps from '@/pages/apps/Apps.vue'
import { byTestId, choose, click, mountPage, one, settle, type } from './mountPage'

const m = vi.mocked
const BUNDLE = { id: 'b1', identifier: 'com.example.demo', name: 'Demo App', capabilities: [] }

interface Form {
  page: Component
  // Sets up the page's reads, opens the form and fills it in.
  fill: () => Promise<void>
  // The call the refusal answers.
  refuse: (e: ApiError) => void
  submit: string
  // The form's fields by the engine's member names, and its own error line.
  fields: Record<string, string>
  formError: string
}

const FORMS: Record<string, Form> = {
  'bundle ID': {
    page: Bundles,
    fill: async () => {
      await click(one('bundles-create'))
      await type(one('bundle-form-identifier'), 'com.example.demo')
    },
    refuse: (e) => m(bundles.createBundle).mockRejectedValue(e),
    submit: 'bundle-form-save',
    fields: { identifier: 'bundle-form-identifier', name: 'bundle-form-name' },
    formError: 'bundle-form-error',
  },
  'push certificate': {
    page: Certs,
    fill: async () => {
      await click(one('certs-create'))
      await choose('cert-form-type', 'Apple Push Notification SSL (Production')
      await choose('cert-form-bundle', 'com.example.demo')
    },
    refuse: (e) => m(certs.createCert).mockRejectedValue(e),
    submit: 'cert-form-submit',
    fields: { bundle_id: 'cert-form-bundle' },
    formError: 'cert-form-error',
  },
  device: {
    page: Devices,
    fill: async () => {
      await click(one('devices-add'))
      await type(one('device-form-name'), 'Test phone')
      await type(one('device-form-udid'), '00008120001a2b3c4d5e6f71')
    },
    refuse: (e) => m(devices.createDevice).mockRejectedValue(e),
    submit: 'device-form-submit',
    fields: { name: 'device-form-name', udid: 'device-form-udid' },
    formError: 'device-form-error',
  },
  app: {
    page: Apps,
    fill: async () => {
      await click(one('apps-create'))
      await type(one('app-form-name'), 'Demo')
      await choose('app-form-bundle', 'com.example.demo')
      await type(one('app-form-sku'), 'DEMO001')
    },
    refuse: (e) => m(apps.createApp).mockRejectedValue(e),
    submit: 'app-form-create',
    fields: { name: 'app-form-name', bundle_id: 'app-form-bundle', sku: 'app-form-sku' },
    formError: 'app-form-error',
  },
}

function reads() {
  m(bundles.getBundleCapabilities).mockResolvedValue([])
  m(bundles.getBundles).mockResolvedValue([structuredClone(BUNDLE)])
  m(certs.getCertTypes).mockResolvedValue([{ name: 'IOS_PUSH_PRODUCTION', title: 'APNs production', group: 'Services', platform: 'IOS' }])
  m(certs.getCerts).mockResolvedValue([])
  m(devices.getDevices).mockResolvedValue([])
  m(devices.probeUsb).mockRejectedValue(new ApiError('Request failed (404)', 404, {}))
  m(apps.getApps).mockResolvedValue([])
}

// Where the form shows the refusal: the test id of the field, or null for
// above the fields.
function shownAt(form: Form): string | null {
  const errors = byTestId('field-error')
  expect(errors.length).toBeLessThanOrEqual(1)
  if (!errors.length) {
    expect(one(form.formError).textContent?.trim()).not.toBe('')
    return null
  }
  expect(byTestId(form.formError)).toHaveLength(0)
  const at = Object.values(form.fields).filter((id) => errors[0].parentElement!.querySelector(`[data-testid=${id}]`))
  expect(at).toHaveLength(1)
  return at[0]
}

let w: any
afterEach(() => {
  w?.unmount()
  document.body.innerHTML = ''
})

describe('a refused create', () => {
  // Each form: every member it shows, then a text naming all of them, by
  // their member names and in the words a person would use, with no member
  // in the envelope.
  const cases = Object.entries(FORMS).flatMap(([name, form]) => [
    ...Object.keys(form.fields).map((field) => [name, field, `${field} is too long: 300 characters, at most 255`, { field, reason: 'text_too_long' }] as const),
    [name, null, `App Store Connect refused the ${Object.keys(form.fields).join(', ')} (name, bundle ID, identifier, UDID, SKU, 名称, 标识)`, {}] as const,
  ])
  it.each(cases)('of a %s shows under %s for %j', async (name, field, message, envelope) => {
    const form = FORMS[name]
    vi.clearAllMocks()
    reads()
    w = mountPage(form.page, [createPinia()])
    await settle()
    await form.fill()
    form.refuse(new ApiError(message, 400, { code: 'BAD_REQUEST', message, ...envelope }))
    await click(one(form.submit))
    expect(shownAt(form)).toBe(field ? form.fields[field] : null)
  })
})
