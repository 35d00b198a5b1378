import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/devices', () => ({
  getDevices: vi.fn(),
  createDevice: vi.fn(),
  importDevicesFile: vi.fn(),
  importDevicesText: vi.fn(),
  setDeviceEnabled: vi.fn(),
  deleteDevice: vi.fn(),
  grantDeviceReset: vi.fn(),
  resetDevices: vi.fn(),
  probeUsb: vi.fn(),
}))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as api from '@/api/devices'
import { toast } from '@/components/ui/toast'
import { answerConfirm, confirmState } from '@/components/ui/confirm'
import Devices from '@/pages/devices/Devices.vue'
import { filterDevices, isRegistered, platformFilterOptions, registeredUdids } from '@/pages/devices/devices'
import { windowRange } from '@/composables/useWindowedRows'
import { byTestId, choose, click, mountPage, one, settle, type } from './mountPage'

const m = vi.mocked
const DEVICES = [
  { id: 'd1', name: 'Zelka iPhone 15 Pro', udid: '00008120-001A2B3C4D5E6F70', platform: 'IOS', enabled: true, model: 'iPhone 15 Pro', created_at: '2026-01-02T03:04:05Z' },
  { id: 'd2', name: 'Living room', udid: '00008110-000C4D5E6F708192', platform: 'TV_OS', enabled: true },
  { id: 'd3', name: 'Old iPhone X', udid: '00008030-000E5F60718293A4', enabled: false, created_at: '0001-01-01T00:00:00Z' },
]

let w: any
beforeEach(() => {
  vi.clearAllMocks()
  m(api.getDevices).mockResolvedValue(structuredClone(DEVICES))
  m(api.probeUsb).mockRejectedValue(new ApiError('Request failed (404)', 404, { raw: '404 page not found\n' }))
})
afterEach(() => {
  w?.unmount()
  document.body.innerHTML = ''
})

const rowOf = (id: string) => document.body.querySelector<HTMLElement>(`[data-testid=device-row][data-id="${id}"]`)!
const shownIds = () => byTestId('device-row').map((r) => r.dataset.id)

describe('device rules', () => {
  it('offers every other platform in the list, in order of first occurrence', () => {
    const opts = platformFilterOptions((k) => k, [...DEVICES, { id: 'x', platform: 'VISION_OS' }, { id: 'y', platform: 'TV_OS' }])
    expect(opts.map((o) => o.value)).toEqual(['', 'IOS', 'MAC_OS', 'TV_OS', 'VISION_OS'])
    expect(opts[3].label).toBe('TV_OS')
  })

  it('searches name, UDID and model; a device without platform is iOS', () => {
    expect(filterDevices(DEVICES, ' 15 PRO ', '').map((d) => d.id)).toEqual(['d1'])
    expect(filterDevices(DEVICES, '0e5f6', '').map((d) => d.id)).toEqual(['d3'])
    expect(filterDevices(DEVICES, '', 'IOS').map((d) => d.id)).toEqual(['d1', 'd3'])
    expect(filterDevices(DEVICES, 'iphone', 'TV_OS')).toEqual([])
  })

  it('counts a USB UDID as registered whatever its dashes and case', () => {
    const set = registeredUdids(DEVICES)
    expect(isRegistered(set, '00008120001a2b3c4d5e6f70')).toBe(true)
    expect(isRegistered(set, '0000-8120-001A2B3C4D5E6F70')).toBe(true)
    expect(isRegistered(set, '00008120001a2b3c4d5e6f71')).toBe(false)
    expect(isRegistered(set, '')).toBe(false)
  })

  it.each([
    [0, 0, 800, 50, 5, { start: 0, end: 0 }],
    [2000, 200, 800, 50, 5, { start: 0, end: 17 }],
    [2000, -5000, 800, 50, 5, { start: 95, end: 121 }],
    [2000, -200000, 800, 50, 5, { start: 2000, end: 2000 }],
    [10, -100, 800, 50, 5, { start: 0, end: 10 }],
  ])('windowRange(%d rows, top %d, height %d, row %d, overscan %d) = %j', (n, top, h, rh, o, want) => {
    expect(windowRange(n, top, h, rh, o)).toEqual(want)
  })
})

describe('Devices page', () => {
  it('shows counters and rows; the zero time reads as a dash; no USB panel without the probe route', async () => {
    w = mountPage(Devices)
    await settle()
    expect(api.getDevices).toHaveBeenCalledWith(false)
    expect([one('devices-count-all'), one('devices-count-enabled'), one('devices-count-disabled')].map((e) => e.textContent)).toEqual(['3', '2', '1'])
    expect(rowOf('d3').textContent).toContain('—')
    expect(rowOf('d3').textContent).toContain('iOS')
    expect(rowOf('d3').textContent).not.toContain('IOS')
    expect(byTestId('usb-panel')).toHaveLength(0)
    expect(toast.error).not.toHaveBeenCalled()
  })

  it('filters by platform and search; clearing the search shows every row again', async () => {
    w = mountPage(Devices)
    await settle()
    await choose('devices-platform-filter', 'TV_OS')
    expect(shownIds()).toEqual(['d2'])
    await choose('devices-platform-filter', 'All platforms')
    await type(one('devices-search'), 'iphone 15')
    expect(shownIds()).toEqual(['d1'])
    await click(one('devices-search-clear'))
    expect(shownIds()).toEqual(['d1', 'd2', 'd3'])
  })

  it('shows USB devices with their registration and adds one with a click', async () => {
    m(api.probeUsb).mockResolvedValue({
      devices: [
        { udid: '00008120001a2b3c4d5e6f70', name: 'Mine', product_type: 'iPhone15,2', ios_version: '17.2' },
        { udid: '00008101-0000AAAA0000BBBB', product_type: 'iPhone13,1' },
      ],
      usb_ready: true,
      transport: 'native_usbmux',
    })
    w = mountPage(Devices)
    await settle()
    const panel = one('usb-panel')
    expect(panel.textContent).toContain('USB Ready')
    expect(panel.textContent).toContain('Built-in usbmux')
    expect(panel.textContent).toContain('iOS 17.2')
    expect(panel.textContent).toContain('Registered')
    const add = Array.from(panel.querySelectorAll('button')).filter((b) => b.textContent?.includes('Add to Test Devices'))
    expect(add).toHaveLength(1)
    m(api.createDevice).mockResolvedValue({ id: 'n' })
    await click(add[0])
    expect(api.createDevice).toHaveBeenCalledWith({ name: 'iOS Device', udid: '00008101-0000AAAA0000BBBB', platform: 'IOS', model: 'iPhone13,1' })
    expect(toast.success).toHaveBeenCalledWith('Added iOS Device to test devices')
  })

  it('a refused add keeps the dialog and what was typed, with the engine message', async () => {
    w = mountPage(Devices)
    await settle()
    await click(one('devices-add'))
    await type(one('device-form-name'), 'Test phone')
    await type(one('device-form-udid'), 'abc')
    m(api.createDevice).mockRejectedValue(new ApiError('invalid UDID', 400, { code: 'BAD_REQUEST', message: 'invalid UDID' }))
    await click(one('device-form-submit'))
    expect(api.createDevice).toHaveBeenCalledWith({ name: 'Test phone', udid: 'abc', platform: 'IOS', model: '' })
    expect(toast.error).toHaveBeenCalledWith('invalid UDID')
    expect((one('device-form-udid').querySelector('input') as HTMLInputElement).value).toBe('abc')

    m(api.createDevice).mockResolvedValue({ id: 'n' })
    m(api.getDevices).mockClear()
    await type(one('device-form-udid'), '00008120001a2b3c4d5e6f71')
    await click(one('device-form-submit'))
    expect(toast.success).toHaveBeenCalledWith('Device added')
    expect(byTestId('device-form')).toHaveLength(0)
    expect(api.getDevices).toHaveBeenCalledWith(false)
  })

  it('imports a chosen file in place of the text, and counts null lists as none', async () => {
    w = mountPage(Devices)
    await settle()
    await click(one('devices-import'))
    await type(one('device-import-text'), 'A,00008120-001A2B3C4D5E6F70')
    const input = one('device-import-drop').querySelector('input[type=file]') as HTMLInputElement
    const file = new File(['name,udid\nB,00008120-001A2B3C4D5E6F71\n'], 'devices.csv', { type: 'text/csv' })
    Object.defineProperty(input, 'files', { value: [file], configurable: true })
    input.dispatchEvent(new Event('change'))
    await settle()
    expect(one('device-import-file').textContent).toContain('devices.csv')
    m(api.importDevicesFile).mockResolvedValue({ created: null, failed: [{ udid: 'x', error: 'invalid UDID' }, { udid: 'y', error: 'already registered' }] })
    await click(one('device-import-submit'))
    expect(api.importDevicesFile).toHaveBeenCalledWith(file)
    expect(api.importDevicesText).not.toHaveBeenCalled()
    // A row that failed is no success: a warning that names each failed row and why.
    expect(toast.success).not.toHaveBeenCalled()
    expect(toast.warning).toHaveBeenCalledWith('Imported 0 devices, 2 failed', expect.objectContaining({
      description: 'Not imported: x: invalid UDID; y: already registered',
    }))
    expect(byTestId('device-import')).toHaveLength(0)
  })

  it('imports pasted text without a file; a malformed file is refused with the engine text', async () => {
    w = mountPage(Devices)
    await settle()
    await click(one('devices-import'))
    await type(one('device-import-text'), 'A,00008120-001A2B3C4D5E6F70')
    m(api.importDevicesText).mockResolvedValue({ created: [{ id: 'x' }], failed: null })
    await click(one('device-import-submit'))
    expect(api.importDevicesText).toHaveBeenCalledWith('A,00008120-001A2B3C4D5E6F70')
    expect(toast.success).toHaveBeenCalledWith('Imported 1 devices, 0 failed')

    await click(one('devices-import'))
    await type(one('device-import-text'), 'x')
    m(api.importDevicesText).mockRejectedValue(new ApiError('parse csv: record on line 2: wrong number of fields', 400, {}))
    await click(one('device-import-submit'))
    expect(toast.error).toHaveBeenCalledWith('parse csv: record on line 2: wrong number of fields')
    const area = one('device-import-text')
    expect(((area.tagName === 'TEXTAREA' ? area : area.querySelector('textarea')) as HTMLTextAreaElement).value).toBe('x')
  })

  it('the enable switch keeps the old value when refused, and changes in place when accepted', async () => {
    w = mountPage(Devices)
    await settle()
    m(api.getDevices).mockClear()
    const sw = () => rowOf('d1').querySelector('[role=switch]') as HTMLElement
    m(api.setDeviceEnabled).mockRejectedValueOnce(new ApiError('App Store Connect 更新设备失败：HTTP 409', 502, {}))
    await click(sw())
    expect(api.setDeviceEnabled).toHaveBeenCalledWith('d1', false)
    expect(sw().getAttribute('aria-checked')).toBe('true')
    m(api.setDeviceEnabled).mockResolvedValueOnce({ id: 'd1' })
    await click(sw())
    expect(sw().getAttribute('aria-checked')).toBe('false')
    expect(one('devices-count-enabled').textContent).toBe('1')
    expect(api.getDevices).not.toHaveBeenCalled()
  })

  it('resets every device only after the destructive confirmation; the permission needs none', async () => {
    w = mountPage(Devices)
    await settle()
    m(api.grantDeviceReset).mockResolvedValue({ granted: true, at: 'now' })
    await click(one('devices-reset-permission'))
    expect(api.grantDeviceReset).toHaveBeenCalledTimes(1)
    expect(confirmState.open).toBe(false)

    m(api.resetDevices).mockResolvedValue({ reset: true })
    await click(one('devices-reset'))
    expect(confirmState.title).toBe('Reset all devices')
    expect(confirmState.description).toBe('This removes every device in the team. Continue?')
    answerConfirm(true)
    await settle()
    expect(api.resetDevices).toHaveBeenCalledTimes(1)
  })

  it('deletes a device after asking with its name', async () => {
    w = mountPage(Devices)
    await settle()
    m(api.deleteDevice).mockResolvedValue({ deleted: 'd3' })
    await click(rowOf('d3').querySelector('[data-testid=device-delete]'))
    expect(confirmState.description).toBe('Delete "Old iPhone X"?')
    answerConfirm(true)
    await settle()
    expect(api.deleteDevice).toHaveBeenCalledWith('d3')
  })

  it('renders a window of a long list and filters all of it', async () => {
    const many = Array.from({ length: 2000 }, (_, i) => ({ id: `d${i}`, name: `Device ${i}`, udid: `UDID${String(i).padStart(6, '0')}`, enabled: i % 3 !== 0 }))
    m(api.getDevices).mockResolvedValue(many)
    w = mountPage(Devices)
    await settle()
    expect(one('devices-count-all').textContent).toBe('2000')
    const rendered = byTestId('device-row').length
    expect(rendered).toBeGreaterThan(5)
    expect(rendered).toBeLessThan(100)
    await type(one('devices-search'), 'device 1999')
    expect(shownIds()).toEqual(['d1999'])
  })
})
