// Custom product pages and product page tests of one app, with the creative
// assets placed on the pages from the asset library.
import { apiFetch, uploadFile, withRefresh } from '@/lib/api'
import { appPath } from './apps'

export interface CustomPage {
  id: string
  name: string
  locale?: string
  url?: string
  visible?: boolean
  state?: string
  notes?: string
}

export interface CustomPageLocalization {
  id: string
  locale: string
  promotional_text?: string
}

export interface Experiment {
  id: string
  name: string
  traffic_proportion?: number
  treatments_count?: number
  state?: string
}

export interface Treatment {
  id: string
  name: string
  app_icon_name?: string
}

export interface AssetPlacement {
  id: string
  custom_page_id?: string
  slot_type?: string
  asset_id?: string
  asset_name?: string
  asset_url?: string
  group?: string
  locale?: string
  dimensions?: string
}

// The library and spec fields the page asset dialog reads; the asset
// library panel keeps the full records.
export interface LibraryAsset {
  id: string
  name?: string
  kind?: string
  asset_type?: string
  group?: string
  width?: number
  height?: number
  dimensions?: string
}

export interface AssetSpec {
  group: string
  display_name?: string
  asset_type?: string
  dimensions?: { width: number; height: number }[] | null
  allow_rotated?: boolean
  max_count?: number
}

export interface CustomPageBody {
  name: string
  from_version_id: string
  url: string
  locale: string
  visible: boolean
  state: string
  notes: string
}

export interface ExperimentBody {
  name: string
  traffic_proportion: number
  treatments_count: number
  state: string
}

const json = (method: string, body: unknown) => ({ method, body: JSON.stringify(body) })
const enc = encodeURIComponent
const pages = (appId: string) => `${appPath(appId)}/custom-pages`
const page = (appId: string, pid: string) => `${pages(appId)}/${enc(pid)}`
const exps = (appId: string) => `${appPath(appId)}/experiments`
const exp = (appId: string, eid: string) => `${exps(appId)}/${enc(eid)}`

export const getCustomPages = (appId: string, force = false) => apiFetch<CustomPage[] | null>(withRefresh(pages(appId), force))
export const createCustomPage = (appId: string, body: CustomPageBody) =>
  apiFetch<unknown>(body.from_version_id ? `${pages(appId)}/from-version` : pages(appId), json('POST', body))
export const updateCustomPage = (appId: string, pid: string, body: CustomPageBody) => apiFetch<unknown>(page(appId, pid), json('PATCH', body))
export const deleteCustomPage = (appId: string, pid: string) => apiFetch<unknown>(page(appId, pid), { method: 'DELETE' })

export const getPageLocalizations = (appId: string, pid: string) => apiFetch<CustomPageLocalization[] | null>(`${page(appId, pid)}/localizations`)
export const addPageLocalization = (appId: string, pid: string, body: { locale: string; promotional_text: string }) =>
  apiFetch<unknown>(`${page(appId, pid)}/localizations`, json('POST', body))
export const updatePageLocalization = (appId: string, pid: string, lid: string, promotionalText: string) =>
  apiFetch<unknown>(`${page(appId, pid)}/localizations/${enc(lid)}`, json('PATCH', { promotional_text: promotionalText }))
export const deletePageLocalization = (appId: string, pid: string, lid: string) =>
  apiFetch<unknown>(`${page(appId, pid)}/localizations/${enc(lid)}`, { method: 'DELETE' })

export const getExperiments = (appId: string, force = false) => apiFetch<Experiment[] | null>(withRefresh(exps(appId), force))
export const createExperiment = (appId: string, body: ExperimentBody) => apiFetch<unknown>(exps(appId), json('POST', body))
export const updateExperiment = (appId: string, eid: string, body: ExperimentBody) => apiFetch<unknown>(exp(appId, eid), json('PATCH', body))
export const deleteExperiment = (appId: string, eid: string) => apiFetch<unknown>(exp(appId, eid), { method: 'DELETE' })
export const getTreatments = (appId: string, eid: string) => apiFetch<Treatment[] | null>(`${exp(appId, eid)}/treatments`)
export const addTreatment = (appId: string, eid: string, body: { name: string; app_icon_name: string }) =>
  apiFetch<unknown>(`${exp(appId, eid)}/treatments`, json('POST', body))
export const updateTreatment = (appId: string, eid: string, tid: string, body: { name: string; app_icon_name: string }) =>
  apiFetch<unknown>(`${exp(appId, eid)}/treatments/${enc(tid)}`, json('PATCH', body))
export const deleteTreatment = (appId: string, eid: string, tid: string) =>
  apiFetch<unknown>(`${exp(appId, eid)}/treatments/${enc(tid)}`, { method: 'DELETE' })

const assets = (appId: string) => `${appPath(appId)}/assets`
export const getPlacements = (appId: string) => apiFetch<AssetPlacement[] | null>(`${assets(appId)}/placements`)
export const getLibrary = (appId: string) => apiFetch<LibraryAsset[] | null>(`${assets(appId)}/library`)
export const getAssetSpecs = (appId: string) => apiFetch<{ specs?: AssetSpec[] | null } | null>(`${assets(appId)}/specs`)
export const placeOnPage = (appId: string, body: { asset_id: string; custom_page_id: string; locale: string; slot_type: string }) =>
  apiFetch<unknown>(`${assets(appId)}/place`, json('POST', body))
export const uploadToPage = (appId: string, file: Blob, fields: { custom_page_id: string; locale: string; slot_type: string }) =>
  uploadFile<{ reused_count?: number } | null>(`${assets(appId)}/place`, file, fields)
