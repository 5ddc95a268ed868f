/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_LM_DOMAIN?: string;
  readonly VITE_LM_CONFIG_SERVER?: string;
}
