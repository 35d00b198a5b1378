// The asset library's own texts, Chinese when the console speaks Chinese.
import { useI18n } from 'vue-i18n'

const TEXT = {
  matrixToggle: ['2026.10 规格矩阵', '2026.10 Spec Matrix'],
  placeSelected: ['投放所选 (', 'Place Selected ('],
  uploadBtn: ['上传并校验素材', 'Upload & Validate'],
  uploadTitle: ['上传素材到资产库（预校验 + SHA-256 去重）', 'Upload Asset (Pre-Check + SHA-256 Dedup)'],
  dismiss: ['收起', 'Dismiss'],
  group: ['分组', 'Group'],
  fingerprint: ['指纹 / 去重', 'SHA-256 / Dedup'],
  placements: ['投放位置', 'Placements'],
  place: ['投放', 'Place'],
  pick: ['选择', 'Select'],
  matrixTitle: ['Apple 2026.10 媒体规格矩阵（Spec Matrix）', 'Apple 2026.10 Asset Spec Matrix'],
  matrixNote: [
    '覆盖 IPHONE_DUO_PROFILE、iOS 27 HEADER_ARTWORK / SEARCH_RESULT_ARTWORK 及标准展示组，写入前自动校验分辨率与上限。',
    'Covers IPHONE_DUO_PROFILE, iOS 27 HEADER_ARTWORK / SEARCH_RESULT_ARTWORK, and standard display groups with pre-write validation.',
  ],
  colGroup: ['分组 (Group)', 'Group'],
  colType: ['类型', 'Type'],
  colSizes: ['允许分辨率', 'Allowed Resolutions'],
  colAspect: ['比例 / 方向', 'Aspect / Rotation'],
  colMime: ['格式 & 上限', 'MIME & Max'],
  noSpecs: ['暂无匹配规格', 'No matching specs'],
  matrixLabel: ['规格矩阵', 'Asset Spec Matrix'],
  rotated: ['横竖屏均可', 'Portrait & Landscape'],
  fixed: ['固定方向', 'Fixed'],
  uploadBySpec: ['按此规格上传', 'Upload'],
  assetType: ['素材类型', 'Asset Type'],
  targetGroup: ['目标规格组 (Group)', 'Target Group'],
  allowed: ['允许尺寸：', 'Allowed: '],
  rotatedNote: ['支持横竖屏旋转', 'rotated allowed'],
  max: ['槽位上限 ', 'Max '],
  detected: ['检测到尺寸：', 'Detected:'],
  specOk: ['尺寸符合规格', 'Spec OK'],
  specBad: ['尺寸不符（将拒绝写入）', 'Out of spec'],
  uploadAsset: ['上传到资产库', 'Upload Asset'],
  reusedToast: ['命中 SHA-256 去重，已复用现有远端资产 (reused)', 'Dedup matched: reused existing asset'],
  uploadedToast: ['素材已校验并上传到资产库', 'Asset validated & uploaded'],
  placeTitle: ['投放素材到版本或自定产品页', 'Place Assets to Version / Custom Product Page'],
  targetType: ['投放目标类型', 'Target Type'],
  targetVersion: ['App 版本语言槽位 (含 iPhone Duo)', 'App Version Localization (incl. iPhone Duo)'],
  targetPage: ['自定产品页 (iOS 27 Header / Search)', 'Custom Product Page (iOS 27 Header / Search)'],
  version: ['目标版本', 'Target Version'],
  slot: ['投放槽位', 'Slot Type'],
  displayGroup: ['展示组 (Group)', 'Display Group'],
  page: ['自定产品页', 'Custom Product Page'],
  creativeSlot: ['创意素材槽位 (iOS 27)', 'Creative Slot (iOS 27)'],
  placeBtn: ['确认投放', 'Place Assets'],
  placedToast: ['素材已成功投放至目标槽位', 'Assets placed successfully'],
  autoGroup: ['自动识别 (AUTO)', 'Auto Detect (AUTO)'],
} as const

export type AssetTextKey = keyof typeof TEXT

export function useAssetText() {
  const { locale } = useI18n()
  const tx = (key: AssetTextKey) => TEXT[key][locale.value === 'zh-CN' ? 0 : 1]
  // "已选择 3 个素材" / "3 asset(s) selected"
  const selectedCount = (n: number) => (locale.value === 'zh-CN' ? `已选择 ${n} 个素材` : `${n} asset(s) selected`)
  return { tx, selectedCount }
}
