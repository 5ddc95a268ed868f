// The icon set: 46 from bootstrap-icons, two drawn for the product. 16 x 16, one text height, current colour.
import i_arrow_repeat from 'bootstrap-icons/icons/arrow-repeat.svg?raw';
import i_bell_fill from 'bootstrap-icons/icons/bell-fill.svg?raw';
import i_box_arrow_up_right from 'bootstrap-icons/icons/box-arrow-up-right.svg?raw';
import i_camera_video from 'bootstrap-icons/icons/camera-video.svg?raw';
import i_check from 'bootstrap-icons/icons/check.svg?raw';
import i_check_lg from 'bootstrap-icons/icons/check-lg.svg?raw';
import i_check2 from 'bootstrap-icons/icons/check2.svg?raw';
import i_chevron_down from 'bootstrap-icons/icons/chevron-down.svg?raw';
import i_chevron_left from 'bootstrap-icons/icons/chevron-left.svg?raw';
import i_chevron_right from 'bootstrap-icons/icons/chevron-right.svg?raw';
import i_clipboard from 'bootstrap-icons/icons/clipboard.svg?raw';
import i_cloud_download from 'bootstrap-icons/icons/cloud-download.svg?raw';
import i_cloud_fill from 'bootstrap-icons/icons/cloud-fill.svg?raw';
import i_cloud_slash from 'bootstrap-icons/icons/cloud-slash.svg?raw';
import i_cpu from 'bootstrap-icons/icons/cpu.svg?raw';
import i_dash from 'bootstrap-icons/icons/dash.svg?raw';
import i_envelope from 'bootstrap-icons/icons/envelope.svg?raw';
import i_exclamation_circle_fill from 'bootstrap-icons/icons/exclamation-circle-fill.svg?raw';
import i_exclamation_triangle_fill from 'bootstrap-icons/icons/exclamation-triangle-fill.svg?raw';
import i_eye from 'bootstrap-icons/icons/eye.svg?raw';
import i_eye_slash from 'bootstrap-icons/icons/eye-slash.svg?raw';
import i_file_text from 'bootstrap-icons/icons/file-text.svg?raw';
import i_gear from 'bootstrap-icons/icons/gear.svg?raw';
import i_hdd from 'bootstrap-icons/icons/hdd.svg?raw';
import i_hdd_network from 'bootstrap-icons/icons/hdd-network.svg?raw';
import i_hdd_rack from 'bootstrap-icons/icons/hdd-rack.svg?raw';
import i_house_door_fill from 'bootstrap-icons/icons/house-door-fill.svg?raw';
import i_info_circle from 'bootstrap-icons/icons/info-circle.svg?raw';
import i_laptop from 'bootstrap-icons/icons/laptop.svg?raw';
import i_pause_fill from 'bootstrap-icons/icons/pause-fill.svg?raw';
import i_people_fill from 'bootstrap-icons/icons/people-fill.svg?raw';
import i_phone from 'bootstrap-icons/icons/phone.svg?raw';
import i_play_fill from 'bootstrap-icons/icons/play-fill.svg?raw';
import i_plus from 'bootstrap-icons/icons/plus.svg?raw';
import i_plus_lg from 'bootstrap-icons/icons/plus-lg.svg?raw';
import i_search from 'bootstrap-icons/icons/search.svg?raw';
import i_server from 'bootstrap-icons/icons/server.svg?raw';
import i_share from 'bootstrap-icons/icons/share.svg?raw';
import i_shield from 'bootstrap-icons/icons/shield.svg?raw';
import i_stop_fill from 'bootstrap-icons/icons/stop-fill.svg?raw';
import i_three_dots_vertical from 'bootstrap-icons/icons/three-dots-vertical.svg?raw';
import i_trash from 'bootstrap-icons/icons/trash.svg?raw';
import i_unlock_fill from 'bootstrap-icons/icons/unlock-fill.svg?raw';
import i_x from 'bootstrap-icons/icons/x.svg?raw';
import i_x_circle_fill from 'bootstrap-icons/icons/x-circle-fill.svg?raw';
import i_x_lg from 'bootstrap-icons/icons/x-lg.svg?raw';

const mesh =
  '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" fill="currentColor" class="bi bi-mesh" viewBox="0 0 16 16">' +
  '<circle cx="8" cy="3" r="2"/><circle cx="3" cy="12" r="2"/><circle cx="13" cy="12" r="2"/>' +
  '<path fill="none" stroke="currentColor" stroke-width="1" stroke-dasharray="1 1.5" d="M7 4.8 4 10.2M9 4.8l3 5.4M5 12h6"/></svg>';
const relayBounce =
  '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" fill="currentColor" class="bi bi-relay-bounce" viewBox="0 0 16 16">' +
  '<path fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" d="M1.5 13.5C3 7 5 3 8 3s5 4 5.5 8.5"/>' +
  '<path d="M11.2 10.4h4.6l-2.3 3.6z"/></svg>';

export const icons: Record<string, string> = {
  'arrow-repeat': i_arrow_repeat,
  'bell-fill': i_bell_fill,
  'box-arrow-up-right': i_box_arrow_up_right,
  'camera-video': i_camera_video,
  'check': i_check,
  'check-lg': i_check_lg,
  'check2': i_check2,
  'chevron-down': i_chevron_down,
  'chevron-left': i_chevron_left,
  'chevron-right': i_chevron_right,
  'clipboard': i_clipboard,
  'cloud-download': i_cloud_download,
  'cloud-fill': i_cloud_fill,
  'cloud-slash': i_cloud_slash,
  'cpu': i_cpu,
  'dash': i_dash,
  'envelope': i_envelope,
  'exclamation-circle-fill': i_exclamation_circle_fill,
  'exclamation-triangle-fill': i_exclamation_triangle_fill,
  'eye': i_eye,
  'eye-slash': i_eye_slash,
  'file-text': i_file_text,
  'gear': i_gear,
  'hdd': i_hdd,
  'hdd-network': i_hdd_network,
  'hdd-rack': i_hdd_rack,
  'house-door-fill': i_house_door_fill,
  'info-circle': i_info_circle,
  'laptop': i_laptop,
  'pause-fill': i_pause_fill,
  'people-fill': i_people_fill,
  'phone': i_phone,
  'play-fill': i_play_fill,
  'plus': i_plus,
  'plus-lg': i_plus_lg,
  'search': i_search,
  'server': i_server,
  'share': i_share,
  'shield': i_shield,
  'stop-fill': i_stop_fill,
  'three-dots-vertical': i_three_dots_vertical,
  'trash': i_trash,
  'unlock-fill': i_unlock_fill,
  'x': i_x,
  'x-circle-fill': i_x_circle_fill,
  'x-lg': i_x_lg,
  mesh,
  'relay-bounce': relayBounce,
};

// An unknown name draws an empty icon of the same size.
export function icon(name: string, extra = ''): HTMLElement {
  const span = document.createElement('span');
  span.className = 'icon';
  const raw = icons[name];
  if (raw) {
    span.innerHTML = raw;
  } else {
    span.innerHTML = '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16"></svg>';
  }
  const svg = span.firstElementChild as SVGElement;
  svg.setAttribute('class', `bi bi-${name}${extra ? ' ' + extra : ''}`);
  svg.setAttribute('width', '1em');
  svg.setAttribute('height', '1em');
  svg.setAttribute('aria-hidden', 'true');
  return span;
}
